/*
 * Tests the Prometheus text exposition. numero prints doubles positionally in their shortest form,
 * and exponer writes 17 metrics as HELP, TYPE and value lines. Against the running service,
 * /metrics is read with empty registries, and again after events, worker reports and HTLC swaps
 * are posted. The second body is checked directly, linted with promtool and scraped by a real
 * Prometheus server whose query API must return the same values.
 */
#include "observabilidad/metricas.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "apoyo/cliente.hpp"
#include "apoyo/proceso.hpp"
#include "apoyo/servicio.hpp"
#include "apoyo/servidor_falso.hpp"
#include "marco/hash.hpp"
#include "marco/tiempo.hpp"

namespace metricas {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(Metricas, NumbersArePositionalAndShortest) {
  const std::pair<double, std::string> casos[] = {
      {0.0, "0"},
      {3.0, "3"},
      {9999.0, "9999"},
      {0.75, "0.75"},
      {0.1, "0.1"},
      {0.3 + 0.3 * 0.9 + 0.4 * 0.5, "0.77"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [v, texto] : casos) EXPECT_EQ(numero(v), texto);
  // The extremes read back exactly.
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), 123.456e-300}) {
    const std::string t = numero(v);
    EXPECT_EQ(t.find_first_of("eE"), std::string::npos);
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), v);
  }
}

// std::getline drops the final newline, so a trailing '\n' adds no empty line.
std::vector<std::string> lineas(const std::string& texto) {
  std::vector<std::string> l;
  std::istringstream in(texto);
  for (std::string s; std::getline(in, s);) l.push_back(s);
  return l;
}

TEST(Metricas, SeventeenMetricsInFiftyOneLines) {
  Lectura l;
  // The two values are open swaps and total swaps, as the expected lines show.
  l.htlc = {2, 3};
  l.resonancia.score = 0.4;
  l.resonancia.desfase_s = 9999;
  l.resonancia.mempool_bytes = 77;  // not exposed
  const std::string t = exponer(l);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), '\n');
  // No blank lines may appear between metrics.
  EXPECT_EQ(t.find("\n\n"), std::string::npos);
  const auto ls = lineas(t);
  ASSERT_EQ(ls.size(), 51u);
  EXPECT_EQ(ls[21], "# HELP velmora_htlc_total Swaps registrados en total");
  EXPECT_EQ(ls[22], "# TYPE velmora_htlc_total counter");
  EXPECT_EQ(ls[23], "velmora_htlc_total 3");
  EXPECT_EQ(ls[20], "velmora_htlc_abiertos 2");
  EXPECT_EQ(ls[47], "resonance_score 0.4");
  EXPECT_EQ(ls[41], "resonance_desfase_s 9999");
  // The 77 appears nowhere in the body.
  EXPECT_EQ(t.find("77"), std::string::npos);
  const char* nombres[] = {"velmora_amenazas_ips", "velmora_amenazas_eventos_total", "velmora_amenazas_sondeos_total",
                           "velmora_amenazas_barridos", "velmora_workers_vivos", "velmora_workers_mudos",
                           "velmora_htlc_abiertos", "velmora_htlc_total", "resonance_mempool_size",
                           "resonance_fee_rate", "resonance_zk_verify_latency_ms", "resonance_talvek_health_score",
                           "resonance_flujo_eventos_min", "resonance_desfase_s", "resonance_fuentes_vivas",
                           "resonance_score", "resonance_scrape_ok"};
  for (std::size_t i = 0; i < 17; ++i) {
    const std::string n = nombres[i];
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(ls[3 * i].rfind("# HELP " + n + " ", 0), 0u) << ls[3 * i];
    // Only entries 1, 2 and 7 are counters.
    EXPECT_EQ(ls[3 * i + 1], "# TYPE " + n + (i == 1 || i == 2 || i == 7 ? " counter" : " gauge"));
    EXPECT_EQ(ls[3 * i + 2].rfind(n + " ", 0), 0u) << ls[3 * i + 2];
  }
}

// ------------------------------------------------------------------------------------------
// Against the real binary, scraped by a real Prometheus server.

std::map<std::string, std::string> valores(const std::string& cuerpo) {
  // Maps each metric name to the text after its first space. A line with no space gets the whole
  // line as its value, because npos + 1 wraps to 0.
  std::map<std::string, std::string> v;
  for (const auto& l : lineas(cuerpo)) {
    if (l.empty() || l[0] == '#') continue;
    const auto espacio = l.find(' ');
    v[l.substr(0, espacio)] = l.substr(espacio + 1);
  }
  return v;
}

class MetricasServicio : public ::testing::Test {
 protected:
  void SetUp() override {
    APOYO_SIN_FICHEROS_DE_SECRETO();
  }

  // Two addresses, one sweeping; one worker alive, one silent; three swaps, one claimed.
  static void poblar(std::uint16_t p) {
    json lote = json::array();
    for (int puerto : {22, 23, 80, 443})
      lote.push_back({{"ts", 1}, {"src_ip", "10.0.0.1"}, {"dst_port", puerto}, {"proto", "tcp"}, {"tcp_flags", 2},
                      {"pkt_size", 60}, {"ttl", 64}, {"iface", "eth0"}});
    lote.push_back({{"ts", 2}, {"src_ip", "10.0.0.2"}, {"dst_port", 22}, {"proto", "tcp"}, {"tcp_flags", 2},
                    {"pkt_size", 60}, {"ttl", 128}, {"iface", "eth0"}});
    ASSERT_EQ(apoyo::post_json(p, "/xdp/evento", lote.dump()).json()["recibidos"], 5);
    // An expected interval of 3600 s keeps "vivo" alive, while 0 makes "mudo" silent.
    apoyo::post_json(p, "/swarm/reporte", R"({"nombre":"vivo","tipo":"bot","intervalo_esperado_s":3600})");
    apoyo::post_json(p, "/swarm/reporte", R"({"nombre":"mudo","tipo":"bot","intervalo_esperado_s":0})");
    // poblar returns only after the clock has moved past the second of these reports.
    const std::int64_t reportado = marco::ahora_unix();
    for (const char* pre : {"uno", "dos", "tres"}) {
      // Each offer's hash is the SHA-256 of its preimage. Claiming "dos" leaves 2 open of 3.
      const json oferta{{"hash", marco::sha256_hex(pre)}, {"cadena_origen", "KOVR"}, {"cadena_destino", "BTC"},
                        {"cantidad_origen", 1}, {"cantidad_destino", 1}, {"expira_bloque", 1}, {"estado", ""}};
      ASSERT_EQ(apoyo::post_json(p, "/edge/htlc/proponer", oferta.dump()).json()["ok"], true);
    }
    ASSERT_EQ(apoyo::post_json(p, "/edge/htlc/reclamar", R"({"preimagen":"dos"})").json()["ok"], true);
    while (marco::ahora_unix() <= reportado) std::this_thread::sleep_for(50ms);
  }
};

// With nothing recorded, all 51 lines and 17 values are still present, and the counters read 0.
TEST_F(MetricasServicio, EmptyRegistriesStillExposeEverything) {
  apoyo::Servicio s;
  const auto r = apoyo::get(s.puerto(), "/metrics");
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.cabecera("content-type"), "text/plain; charset=utf-8");
  const auto v = valores(r.cuerpo);
  EXPECT_EQ(lineas(r.cuerpo).size(), 51u);
  EXPECT_EQ(v.size(), 17u);
  for (const char* n : {"velmora_amenazas_ips", "velmora_workers_vivos", "velmora_htlc_total", "resonance_fee_rate"})
    EXPECT_EQ(v.at(n), "0") << n;
}

TEST_F(MetricasServicio, PrometheusScrapesTheRegistries) {
  // The fake node answers fee estimates with a feerate and anything else with a mempool of size
  // 2500.
  apoyo::ServidorFalso node([](const apoyo::PeticionRecibida& p) {
    const bool fee = p.cuerpo.find("estimatesmartfee") != std::string::npos;
    return apoyo::Contestacion{200, fee ? R"({"result":{"feerate":0.0001}})" : R"({"result":{"size":2500,"bytes":1}})"};
  });
  // The ZK service answers "{}", and only its latency is checked.
  apoyo::ServidorFalso zk([](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{200, "{}"}; });
  apoyo::Servicio s(apoyo::Entorno{{"NODO_RPC", node.url()}, {"ZK_URL", zk.url()}});
  const auto p = s.puerto();
  poblar(p);

  const auto cuerpo = apoyo::get(p, "/metrics").cuerpo;
  const auto v = valores(cuerpo);
  const std::map<std::string, std::string> registros = {
      {"velmora_amenazas_ips", "2"},    {"velmora_amenazas_eventos_total", "5"}, {"velmora_amenazas_sondeos_total", "5"},
      {"velmora_amenazas_barridos", "1"}, {"velmora_workers_vivos", "1"},      {"velmora_workers_mudos", "1"},
      {"velmora_htlc_abiertos", "2"},   {"velmora_htlc_total", "3"},
  };
  for (const auto& [n, valor] : registros) EXPECT_EQ(v.at(n), valor) << n;

  // promtool parses the body; its only remarks are about the unit suffixes of two fixed names.
  std::ofstream(s.dir() / "metrics.txt") << cuerpo;
  // promtool reads the body from standard input.
  apoyo::Proceso promtool({"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < " + (s.dir() / "metrics.txt").string()},
                          {{"PATH", "/usr/bin:/bin"}});
  const auto fin = promtool.esperar_fin(30s);
  promtool.esperar_lectores();
  ASSERT_TRUE(fin);
  // Exit code 3 is accepted only with exactly these two lint messages.
  EXPECT_TRUE(*fin == 0 || *fin == 3) << promtool.errores();
  if (*fin == 3) {
    EXPECT_EQ(promtool.errores(),
              "resonance_desfase_s metric names should not contain abbreviated units\n"
              "resonance_zk_verify_latency_ms metric names should not contain abbreviated units\n");
  }

  // A real Prometheus server scraping the service once a second.
  const std::uint16_t web = apoyo::puerto_libre();
  // Scrapes every second with a one-second timeout.
  std::ofstream(s.dir() / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                               "scrape_configs:\n  - job_name: velmora\n    static_configs:\n"
                                               "      - targets: ['127.0.0.1:" << p << "']\n";
  // Storage and HOME point into the test directory.
  apoyo::Proceso prometheus({"/usr/bin/prometheus", "--config.file=" + (s.dir() / "prometheus.yml").string(),
                             "--storage.tsdb.path=" + (s.dir() / "tsdb").string(),
                             "--web.listen-address=127.0.0.1:" + std::to_string(web), "--log.level=warn"},
                            {{"PATH", "/usr/bin:/bin"}, {"HOME", s.dir().ruta().string()}});
  // Returns the value of the first series. It yields nullopt while Prometheus is not listening, on
  // a non-200 status, on unparsable JSON (parse is called without exceptions) and when the result
  // is still empty.
  auto consultar = [&](const std::string& nombre) -> std::optional<std::string> {
    apoyo::Recibida r;
    try {
      r = apoyo::get(web, "/api/v1/query?query=" + nombre);
    } catch (const std::exception&) {  // not listening yet
      return std::nullopt;
    }
    if (r.estado != 200) return std::nullopt;
    const auto j = json::parse(r.cuerpo, nullptr, false);
    if (j.is_discarded() || j["data"]["result"].empty()) return std::nullopt;
    // A query value is a [timestamp, string] pair, so index 1 is the number as text.
    return j["data"]["result"][0]["value"][1].get<std::string>();
  };
  // Polls every 250 ms for up to 60 s until the first scrape has landed.
  const auto limite = std::chrono::steady_clock::now() + 60s;
  std::optional<std::string> total;
  while (!(total = consultar("velmora_htlc_total")) && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(total) << prometheus.errores();
  for (const auto& [n, valor] : registros) EXPECT_EQ(consultar(n), valor) << n;
  EXPECT_EQ(consultar("resonance_mempool_size"), "2500");
  EXPECT_EQ(consultar("resonance_fee_rate"), "0.0001");
  EXPECT_EQ(consultar("resonance_scrape_ok"), "1");
  // Prometheus's own up series is 1 when the last scrape succeeded.
  EXPECT_EQ(consultar("up"), "1");
  const auto latencia = consultar("resonance_zk_verify_latency_ms");
  ASSERT_TRUE(latencia);
  // The measured ZK latency must be positive.
  EXPECT_GT(std::stod(*latencia), 0.0);
}

}  // namespace
}  // namespace metricas
