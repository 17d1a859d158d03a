// The demo network end to end: scripts/demo.sh as a newcomer runs it, for a bounded time. It
// needs minutes (the bridge and the relays pass every 30 s, the operator every 60 s), so it
// runs only when asked:  VELMORA_PRUEBA_DEMO=1 build/pruebas --gtest_filter='Demo.*'
// It also checks the shipped dashboard and alert rules against a real Prometheus scraping the
// three nodes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "apoyo/cliente.hpp"
#include "apoyo/proceso.hpp"
#include "apoyo/servicio.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using reloj = std::chrono::steady_clock;

constexpr std::uint16_t kNodos[] = {8151, 8152, 8153};

std::optional<json> leer(std::uint16_t puerto, const std::string& ruta) {
  try {
    const auto r = apoyo::get(puerto, ruta);
    if (r.estado != 200) return std::nullopt;
    auto j = json::parse(r.cuerpo, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  } catch (const std::exception&) {  // not listening (yet)
    return std::nullopt;
  }
}

std::string codificar(const std::string& s) {
  static constexpr char d[] = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += d[c >> 4];
      r += d[c & 15];
    }
  }
  return r;
}

// Polls `cond` every 2 s until it holds or `limite` passes.
bool esperar(reloj::time_point limite, const std::function<bool()>& cond) {
  for (;;) {
    if (cond()) return true;
    if (reloj::now() >= limite) return false;
    std::this_thread::sleep_for(2s);
  }
}

std::set<std::string> ips_federadas(std::uint16_t puerto) {
  std::set<std::string> ips;
  if (auto f = leer(puerto, "/federacion/amenazas"))
    for (const auto& a : (*f)["amenazas"]) ips.insert(a["ip"].get<std::string>());
  return ips;
}

double metrica(std::uint16_t puerto, const std::string& nombre) {
  const auto r = apoyo::get(puerto, "/metrics");
  std::istringstream in(r.cuerpo);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(nombre + " ", 0) == 0) return std::stod(l.substr(nombre.size() + 1));
  return -1;
}

// Every "expr" of the dashboard, panels inside rows included.
void expresiones(const json& panel, std::vector<std::string>& salida) {
  if (panel.contains("targets"))
    for (const auto& t : panel["targets"]) salida.push_back(t["expr"].get<std::string>());
  if (panel.contains("panels"))
    for (const auto& p : panel["panels"]) expresiones(p, salida);
}

std::string sustituir(std::string e) {
  // The dashboard's variables, as "All" selects them.
  for (std::size_t p; (p = e.find("$instance")) != std::string::npos;) e.replace(p, 9, ".*");
  return e;
}

TEST(Demo, ANewcomersNetworkMovesAndStopsOnCtrlC) {
  if (std::getenv("VELMORA_PRUEBA_DEMO") == nullptr)
    GTEST_SKIP() << "long run (minutes): VELMORA_PRUEBA_DEMO=1 build/pruebas --gtest_filter='Demo.*'";
  apoyo::DirTemporal dir;
  const std::string raiz = VELMORA_RAIZ;
  const std::string carpeta = (dir / "demo").string();
  apoyo::Proceso demo({"/bin/bash", raiz + "/scripts/demo.sh"},
                      {{"PATH", "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                       {"HOME", dir.ruta().string()},
                       {"CCACHE_BASEDIR", "/work"},
                       {"VELMORA_DEMO_DIR", carpeta}});
  // Installing and building (a no-op when done) come first.
  ASSERT_TRUE(demo.esperar_linea("== demo en marcha", 20min)) << demo.salida() << demo.errores();
  const auto inicio = reloj::now();

  // A real Prometheus with the demo's configuration (the three nodes and the alert rules).
  const std::uint16_t web = apoyo::puerto_libre();
  apoyo::Proceso prometheus({"/usr/bin/prometheus", "--config.file=" + carpeta + "/prometheus.yml",
                             "--storage.tsdb.path=" + (dir / "tsdb").string(),
                             "--web.listen-address=127.0.0.1:" + std::to_string(web), "--log.level=warn"},
                            {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.ruta().string()}});

  const auto limite = inicio + 6min;

  // The panel of the seed node sees its four modules.
  EXPECT_TRUE(esperar(limite, [] {
    const auto p = leer(8151, "/panel/estado");
    return p && (*p)["modules_alive"] == 4;
  }));

  // The three federations converge to the same addresses, reported by the three nodes.
  std::set<std::string> comunes;
  EXPECT_TRUE(esperar(limite, [&] {
    const auto a = ips_federadas(8151), b = ips_federadas(8152), c = ips_federadas(8153);
    for (auto p : kNodos) {
      const auto e = leer(p, "/federacion/estado");
      if (!e || (*e)["nodos_reportando"] != 3) return false;
    }
    comunes = a;
    return a.size() >= 10 && a == b && b == c;
  })) << "seed " << ips_federadas(8151).size() << ", norte " << ips_federadas(8152).size() << ", sur "
      << ips_federadas(8153).size();
  // Campaigns across nodes show in the mesh.
  const auto clima = leer(8153, "/malla/clima");
  ASSERT_TRUE(clima);
  EXPECT_GE((*clima)["origenes_coordinados"].get<int>(), 3);

  // The operator records decisions: rules on seed (sweeps) and norte (a silent worker), the
  // model in the grey zone (sur's congested mempool and slow proving service).
  std::map<std::uint16_t, std::set<std::string>> herramientas;
  EXPECT_TRUE(esperar(limite, [&] {
    for (auto p : kNodos) {
      if (const auto d = leer(p, "/mirel/decisiones"))
        for (const auto& x : (*d)["decisiones"])
          herramientas[p].insert(x["herramienta"].is_string() ? x["herramienta"].get<std::string>() : "-");
    }
    return herramientas[8151].count("bloquear_barridos") && herramientas[8152].count("alertar_workers_caidos") &&
           demo.salida().find("[modelo sur] consultado") != std::string::npos;
  }));
  for (auto p : kNodos) EXPECT_FALSE(herramientas[p].empty()) << p;

  // /ws delivers the chain's events to the demo's client.
  const std::string salida = demo.salida();
  EXPECT_NE(salida.find("[ws] conectado"), std::string::npos);
  EXPECT_NE(salida.find("[ws] bloque 32 bytes  00000000"), std::string::npos);
  EXPECT_NE(salida.find("[ws] tx "), std::string::npos);
  // Signed attestations and webhooks are accepted by the nodes.
  EXPECT_NE(salida.find("[firmante] seed: atestacion de"), std::string::npos);
  EXPECT_EQ(salida.find("atestacion rechazada"), std::string::npos);
  EXPECT_NE(salida.find("webhook evt_seed_"), std::string::npos);
  EXPECT_EQ(salida.find("firma invalida"), std::string::npos);

  // The metrics move, and the sealed memory measures itself against the chain node's height.
  std::map<std::uint16_t, double> antes;
  for (auto p : kNodos) antes[p] = metrica(p, "velmora_amenazas_eventos_total");
  std::this_thread::sleep_for(10s);
  for (auto p : kNodos) EXPECT_GT(metrica(p, "velmora_amenazas_eventos_total"), antes[p]) << p;
  const auto memoria = leer(8151, "/mirel/memoria");
  ASSERT_TRUE(memoria);
  EXPECT_GE((*memoria)["altura_cadena"].get<std::uint64_t>(), 241000u);  // read from the chain node (0 before)
  EXPECT_GT((*memoria)["decisiones"].get<int>(), 0);

  // Every panel of the dashboard parses and returns data from Prometheus scraping the demo.
  std::ifstream f(raiz + "/despliegue/tablero.json");
  const json tablero = json::parse(f);
  std::vector<std::string> exprs;
  for (const auto& p : tablero["panels"]) expresiones(p, exprs);
  ASSERT_GE(exprs.size(), 15u);
  auto consultar = [&](const std::string& e) -> std::optional<json> {
    try {
      const auto r = apoyo::get(web, "/api/v1/query?query=" + codificar(sustituir(e)));
      return json::parse(r.cuerpo, nullptr, false);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  for (const auto& e : exprs) {
    json r;
    EXPECT_TRUE(esperar(reloj::now() + 90s, [&] {
      const auto x = consultar(e);
      if (!x || !x->is_object()) return false;
      r = *x;
      return r["status"] == "success" && !r["data"]["result"].empty();
    })) << e << ": " << r.dump();
  }
  // The alert rules load and evaluate cleanly; seed's sweeps already raise theirs.
  bool barridos = false;
  EXPECT_TRUE(esperar(reloj::now() + 90s, [&] {
    const auto reglas = leer(web, "/api/v1/rules");
    if (!reglas) return false;
    for (const auto& g : (*reglas)["data"]["groups"])
      for (const auto& r : g["rules"])
        if (r["health"] != "ok") return false;
    const auto alertas = leer(web, "/api/v1/alerts");
    if (!alertas) return false;
    for (const auto& a : (*alertas)["data"]["alerts"])
      if (a["labels"]["alertname"] == "VelmoraBarridoPuertos" && a["labels"]["instance"] == "127.0.0.1:8151")
        barridos = true;
    return barridos;
  }));
  prometheus.senal(SIGTERM);

  // Ctrl-C: the script stops every process it started.
  std::vector<pid_t> pids;
  std::ifstream lista(carpeta + "/pids");
  for (pid_t p; lista >> p;) {
    pids.push_back(p);
    std::string nombre;
    lista >> nombre;
  }
  EXPECT_EQ(pids.size(), 5u);
  demo.senal(SIGINT);
  ASSERT_TRUE(demo.esperar_fin(30s));
  demo.esperar_lectores();
  EXPECT_NE(demo.salida().find("demo parada: 5 procesos terminados"), std::string::npos) << demo.salida();
  for (pid_t p : pids) EXPECT_NE(::kill(p, 0), 0) << "still running: " << p;
  std::cout << "demo test: " << std::chrono::duration_cast<std::chrono::seconds>(reloj::now() - inicio).count()
            << " s after the demo was up; " << comunes.size() << " federated addresses\n";
}

}  // namespace
