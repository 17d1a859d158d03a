/*
 * Tests the threat registry. The unit tests cover folding sensor batches into per-address
 * profiles, classification by ports and probe count, the OS guess from TTL, the running summary,
 * and the hand-built publication text, which must match the frame's own JSON writer byte for byte.
 * The remaining tests start the service binary and drive its intake routes over HTTP. They check
 * that refused bodies change nothing, that three paths lead to one handler, and that the 2 MiB
 * body limit holds at its exact edge.
 */
#include "amenazas/amenazas.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "marco/json.hpp"

namespace amenazas {
namespace {

using nlohmann::json;

// One event of a batch, folded on its own.
void plegar_uno(Perfiles& p, const std::string& ip, std::uint64_t ts, std::uint16_t puerto, std::uint8_t flags,
                std::uint8_t ttl) {
  // Each call folds a batch holding one event, so the tests see how event order plays out across
  // separate batches.
  LoteXdp l;
  l.anadir(ts, ip, puerto, flags, ttl);
  plegar(p, l);
}

// One sensor event in the form the intake routes accept. Flags and TTL default to 2 and 64, and
// TTL 64 is guessed as linux/unix.
json evento(const std::string& ip, std::uint64_t ts, int puerto, int flags = 2, int ttl = 64) {
  return json{{"ts", ts},         {"src_ip", ip},   {"dst_port", puerto}, {"proto", "tcp"},
              {"tcp_flags", flags}, {"pkt_size", 60}, {"ttl", ttl},         {"iface", "eth0"}};
}

TEST(Registro, FoldingRules) {
  Perfiles p;
  plegar_uno(p, "10.0.0.1", 200, 22, 2, 64);
  plegar_uno(p, "10.0.0.1", 100, 22, 18, 120);  // older ts, same port, other flags
  plegar_uno(p, " 10.0.0.1", 300, 22, 2, 64);   // not normalised: another address
  ASSERT_EQ(p.size(), 2u);
  ASSERT_TRUE(p.buscar("10.0.0.1"));
  EXPECT_FALSE(p.buscar("10.0.0.2"));
  const PerfilAmenaza& a = *p.buscar("10.0.0.1");
  EXPECT_EQ(a.ip, "10.0.0.1");
  EXPECT_EQ(a.puertos, (std::vector<std::uint16_t>{22}));
  EXPECT_EQ(a.flags_tcp, (std::vector<std::uint8_t>{2, 18}));
  // Two events make two probes even though the port repeats.
  EXPECT_EQ(a.sondeos, 2u);
  // primer_visto stays with the first processed event (200), even though a later event carries the
  // older timestamp 100.
  EXPECT_EQ(a.primer_visto, 200u);
  EXPECT_EQ(a.ultimo_visto, 100u);  // the last processed, not the largest
  // Each event overwrites the TTL, so the second event's 120 replaces the first event's 64.
  EXPECT_EQ(a.ttl, 120);
}

TEST(Registro, ProfilesKeepCreationOrderAndAreFoundAfterGrowth) {
  Perfiles p;
  // 20000 addresses grow the table many times. The later revisit of an early address must find its
  // profile rather than create a new one.
  for (int i = 0; i < 20000; ++i) plegar_uno(p, "10.0." + std::to_string(i), static_cast<std::uint64_t>(i), 1, 2, 3);
  plegar_uno(p, "10.0.7", 99999, 2, 2, 3);
  ASSERT_EQ(p.size(), 20000u);
  int i = 0;
  for (const auto& x : p) {
    ASSERT_EQ(x.ip, "10.0." + std::to_string(i));
    // buscar must point at the very element iteration yields, so lookups and iteration share one
    // storage.
    ASSERT_EQ(p.buscar(x.ip), &x);
    ++i;
  }
  EXPECT_EQ(p.buscar("10.0.7")->sondeos, 2u);
  EXPECT_EQ(p.buscar("10.0.7")->puertos, (std::vector<std::uint16_t>{1, 2}));
  // The indices stop at 19999, so this address was never added.
  EXPECT_EQ(p.buscar("10.0.20000"), nullptr);
  EXPECT_EQ(Perfiles{}.buscar("x"), nullptr);
}

TEST(Registro, ClassificationOsGuessAndSummary) {
  struct Caso {
    std::size_t puertos;
    std::uint64_t sondeos;
    const char* clase;
  };
  // The cases pin the thresholds: more than 3 distinct ports is a sweep; otherwise 20 or more
  // probes is insistent; otherwise the probe is isolated.
  for (const auto& c : {Caso{4, 4, "barrido de puertos"}, Caso{3, 25, "sondeo insistente"},
                        Caso{3, 20, "sondeo insistente"}, Caso{3, 19, "sondeo aislado"}, Caso{1, 1, "sondeo aislado"}}) {
    PerfilAmenaza p;
    p.puertos.resize(c.puertos);
    p.sondeos = c.sondeos;
    EXPECT_EQ(clasificar(p), c.clase) << c.puertos << " " << c.sondeos;
  }
  const std::pair<int, const char*> ttls[] = {{0, "linux/unix"}, {64, "linux/unix"}, {65, "windows"},
                                              {128, "windows"},  {129, "desconocido"}, {255, "desconocido"}};
  // A TTL up to 64 reads as linux/unix, 65 to 128 reads as windows, and anything above 128 is
  // unknown.
  for (const auto& [ttl, so] : ttls) EXPECT_EQ(so_probable(static_cast<std::uint8_t>(ttl)), so) << ttl;

  Perfiles p;
  for (int puerto : {22, 23, 80, 443}) plegar_uno(p, "a", 1, static_cast<std::uint16_t>(puerto), 2, 64);
  for (int puerto : {22, 23, 80}) plegar_uno(p, "b", 1, static_cast<std::uint16_t>(puerto), 2, 64);
  // The event count is passed in, not counted: here it is 9, against 7 folded probes.
  const Resumen r = resumir(p, 9);
  EXPECT_EQ(r.ips, 2u);
  EXPECT_EQ(r.eventos, 9u);
  EXPECT_EQ(r.sondeos, 7u);
  EXPECT_EQ(r.barridos, 1u);  // 4 ports is a sweep, 3 is not

  // The running sums agree with a full pass after repeated and further ports.
  for (int i = 0; i < 300; ++i)
    plegar_uno(p, std::to_string(i % 17), 1, static_cast<std::uint16_t>(i * 7 % 11), 2, 64);
  // The 300 events spread over 17 names and 11 ports (i*7%11), so profiles repeat ports and some
  // cross the sweep threshold. This recount uses the same rule of more than 3 ports.
  std::uint64_t sondeos = 0, barridos = 0;
  for (const auto& perfil : p) {
    sondeos += perfil.sondeos;
    barridos += perfil.puertos.size() > 3;
  }
  EXPECT_EQ(resumir(p, 0).sondeos, sondeos);
  EXPECT_EQ(resumir(p, 0).barridos, barridos);
  // The 7 earlier probes plus 300 more.
  EXPECT_EQ(sondeos, 307u);
}

TEST(Registro, PublicationText) {
  // Even with no profiles, both fixed texts and the zero counts are published, with keys in byte
  // order.
  EXPECT_EQ(publicar({}, 0),
            R"({"amenazas":[],"diferencia":"cada entrada trae IP, puertos, flags TCP y TTL: accionable en un firewall. )"
            R"(Los contadores agregados no.","eventos_totales":0,"fuente":"sensor XDP en la NIC (eBPF), no contadores de )"
            R"(iptables","ips_distintas":0})");
  Perfiles p;
  plegar_uno(p, "10.0.0.1", 5, 22, 2, 64);
  for (int puerto : {22, 23, 80, 443}) plegar_uno(p, "10.0.0.2", 7, static_cast<std::uint16_t>(puerto), 18, 200);
  // Entries are sorted by probe count, so the four-port sweep comes first. TTL 200 reads as
  // unknown, and eventos_totales is the argument 5.
  EXPECT_EQ(publicar(p, 5),
            R"({"amenazas":[{"clasificacion":"barrido de puertos","flags_tcp":[18],"ip":"10.0.0.2","primer_visto":7,)"
            R"("puertos":[22,23,80,443],"puertos_distintos":4,"so_probable":"desconocido","sondeos":4,"ttl":200,)"
            R"("ultimo_visto":7},{"clasificacion":"sondeo aislado","flags_tcp":[2],"ip":"10.0.0.1","primer_visto":5,)"
            R"("puertos":[22],"puertos_distintos":1,"so_probable":"linux/unix","sondeos":1,"ttl":64,"ultimo_visto":5}],)"
            R"("diferencia":"cada entrada trae IP, puertos, flags TCP y TTL: accionable en un firewall. Los contadores )"
            R"(agregados no.","eventos_totales":5,"fuente":"sensor XDP en la NIC (eBPF), no contadores de iptables",)"
            R"("ips_distintas":2})");
}

// The hand-assembled text is what the frame's JSON writer gives for the same value, whatever
// the address text holds.
TEST(Registro, PublicationMatchesTheFrameWriter) {
  // A fixed seed keeps the run reproducible. Each address joins a string that needs JSON escaping
  // or carries non-ASCII bytes with a number below 50, so addresses repeat and profiles grow.
  std::mt19937 azar(7);
  const std::string raras[] = {"a\"b", "c\\d", "tab\there", "nul\x01", "ñandú", "\xf0\x9f\x98\x80", "\x7f"};
  Perfiles p;
  for (int i = 0; i < 300; ++i) {
    std::string ip = raras[azar() % std::size(raras)] + std::to_string(azar() % 50);
    plegar_uno(p, ip, azar(), static_cast<std::uint16_t>(azar()), static_cast<std::uint8_t>(azar()),
               static_cast<std::uint8_t>(azar()));
  }
  const std::string texto = publicar(p, 300);
  auto doc = marco::json::parsear(texto);
  ASSERT_TRUE(doc.ok()) << doc.error();
  // Parsing the text and writing it back with the frame's writer must give the same bytes. Any
  // difference in escaping or key order in the hand-built text fails here.
  EXPECT_EQ(marco::json::escribir(doc->valor), texto);
  EXPECT_EQ(doc->valor["ips_distintas"], p.size());
  const auto& lista = doc->valor["amenazas"];
  // Probe counts never rise down the list.
  for (std::size_t i = 1; i < lista.size(); ++i) EXPECT_GE(lista[i - 1]["sondeos"], lista[i]["sondeos"]);
  // Each published count matches the profile found by its address, which also checks that the
  // address text survives escaping.
  for (const auto& e : lista) EXPECT_EQ(p.buscar(e["ip"].get<std::string>())->sondeos, e["sondeos"]);
}

// ------------------------------------------------------------------------------------------
// Against the real binary.

class RegistroServicio : public ::testing::Test {
 protected:
  void SetUp() override {
    APOYO_SIN_FICHEROS_DE_SECRETO();
  }
};

TEST_F(RegistroServicio, IntakeRefusalsAndPublication) {
  // Starts the service binary and talks to it over its port.
  apoyo::Servicio s;
  const auto p = s.puerto();
  const std::string vacio =
      R"({"amenazas":[],"diferencia":"cada entrada trae IP, puertos, flags TCP y TTL: accionable en un firewall. )"
      R"(Los contadores agregados no.","eventos_totales":0,"fuente":"sensor XDP en la NIC (eBPF), no contadores de )"
      R"(iptables","ips_distintas":0})";
  auto r = apoyo::get(p, "/amenazas/vivas");
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.cabecera("content-type"), "application/json");
  // Before any event, the route serves exactly the empty text the unit test expects.
  EXPECT_EQ(r.cuerpo, vacio);

  // Refusals change nothing.
  const std::string ninguno = R"({"error":"ningun evento valido","ok":false})";
  json malo = evento("10.0.0.9", 1, 22);
  malo.erase("src_ip");
  // The valid events around the bad one are refused with it: a single bad event refuses the whole
  // batch.
  const json lote_malo = json::array({evento("10.0.0.8", 1, 22), malo, evento("10.0.0.7", 1, 22)});
  json ttl_ancho = evento("10.0.0.9", 1, 22);
  // 300 does not fit the byte-wide TTL.
  ttl_ancho["ttl"] = 300;
  // An empty array, a batch with one bad event, an out-of-range TTL and an object with no fields
  // are each answered with 200 and the refusal body.
  for (const std::string& cuerpo : {std::string("[]"), lote_malo.dump(), ttl_ancho.dump(), std::string("{}")}) {
    r = apoyo::post_json(p, "/xdp/evento", cuerpo);
    EXPECT_EQ(r.estado, 200);
    EXPECT_EQ(r.cuerpo, ninguno) << cuerpo;
  }
  // The first 30 bytes of a batch are not complete JSON. The 400 body carries the frame parser's
  // own error text.
  const std::string cortado = json::array({evento("10.0.0.9", 1, 22)}).dump().substr(0, 30);
  r = apoyo::post_json(p, "/kernel-event", cortado);
  EXPECT_EQ(r.estado, 400);
  EXPECT_EQ(r.cuerpo, std::string("Failed to parse the request body as JSON: ") + marco::json::parsear(cortado).error());
  // A valid JSON body sent as text/plain is refused with 415 because of its content type.
  r = apoyo::pedir(p, "POST", "/trace/evento", evento("10.0.0.9", 1, 22).dump(), {{"content-type", "text/plain"}});
  EXPECT_EQ(r.estado, 415);
  // None of the refused bodies reached the registry.
  EXPECT_EQ(apoyo::get(p, "/amenazas/vivas").cuerpo, vacio);

  // The three paths are one handler; a batch is folded whole.
  r = apoyo::post_json(p, "/xdp/evento", evento("198.51.100.1", 10, 22, 2).dump());
  // A single object, not only an array, is taken as one event.
  EXPECT_EQ(r.cuerpo, R"({"ok":true,"recibidos":1})");
  json lote = json::array();
  for (int puerto : {22, 23, 80, 443}) lote.push_back(evento("198.51.100.2", 20, puerto, 2, 128));
  lote.push_back(evento("198.51.100.1", 5, 22, 18, 129));
  EXPECT_EQ(apoyo::post_json(p, "/kernel-event", lote.dump()).cuerpo, R"({"ok":true,"recibidos":5})");
  json sin_hmac = evento("198.51.100.3", 1, 8080);
  json con_hmac = sin_hmac;
  con_hmac["hmac"] = "no se comprueba";
  // The hmac member is taken as an extra field and not checked, so both events count.
  EXPECT_EQ(apoyo::post_json(p, "/trace/evento", json::array({sin_hmac, con_hmac}).dump()).cuerpo,
            R"({"ok":true,"recibidos":2})");

  const json v = apoyo::get(p, "/amenazas/vivas").json();
  // 1 + 5 + 2 events over three addresses.
  EXPECT_EQ(v["eventos_totales"], 8);
  EXPECT_EQ(v["ips_distintas"], 3);
  ASSERT_EQ(v["amenazas"].size(), 3u);
  const json& barrido = v["amenazas"][0];
  EXPECT_EQ(barrido["ip"], "198.51.100.2");
  EXPECT_EQ(barrido["clasificacion"], "barrido de puertos");
  EXPECT_EQ(barrido["puertos_distintos"], 4);
  // TTL 128 reads as windows.
  EXPECT_EQ(barrido["so_probable"], "windows");
  const auto& lista = v["amenazas"];
  // Both other addresses have two probes each, so the sort leaves their order open.
  const json& uno = lista[1]["ip"] == "198.51.100.1" ? lista[1] : lista[2];  // equal counts: either order
  EXPECT_EQ(uno["ip"], "198.51.100.1");
  EXPECT_EQ(uno["flags_tcp"], json::array({2, 18}));
  // primer_visto 10 comes from the first batch and ultimo_visto 5 from the later one, despite its
  // older timestamp. The later event also sets TTL 129, which reads as unknown.
  EXPECT_EQ(uno["primer_visto"], 10);
  EXPECT_EQ(uno["ultimo_visto"], 5);
  EXPECT_EQ(uno["ttl"], 129);
  EXPECT_EQ(uno["so_probable"], "desconocido");
  EXPECT_EQ(uno["clasificacion"], "sondeo aislado");
}

// A whole 2 MiB batch of distinct addresses goes in at once; one more byte is refused unread.
TEST_F(RegistroServicio, LargestBatch) {
  apoyo::Servicio s;
  // Builds a batch of distinct addresses taken from the bytes of n, stopping before the next event
  // would push the body past 2097152 bytes.
  std::string cuerpo = "[";
  std::size_t n = 0;
  for (;;) {
    std::string e = evento("10." + std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 255) + "." +
                               std::to_string(n & 255),
                           1700000000 + n, static_cast<int>(n % 1000))
                        .dump();
    // The 2 makes room for a comma and the closing bracket.
    if (cuerpo.size() + e.size() + 2 > 2'097'152) break;
    if (n) cuerpo += ',';
    cuerpo += e;
    ++n;
  }
  cuerpo += ']';
  // Pads with spaces, which are valid JSON whitespace, up to exactly 2 MiB, so the body sits right
  // at the limit.
  cuerpo.append(2'097'152 - cuerpo.size(), ' ');
  auto r = apoyo::post_json(s.puerto(), "/xdp/evento", cuerpo);
  EXPECT_EQ(r.cuerpo, R"({"ok":true,"recibidos":)" + std::to_string(n) + "}");
  const json v = apoyo::get(s.puerto(), "/amenazas/vivas").json();
  EXPECT_EQ(v["ips_distintas"], n);
  // One byte over is answered with 413, and the unchanged event count shows nothing of that body
  // was folded.
  EXPECT_EQ(apoyo::post_json(s.puerto(), "/xdp/evento", cuerpo + " ").estado, 413);
  EXPECT_EQ(apoyo::get(s.puerto(), "/amenazas/vivas").json()["eventos_totales"], n);
}

}  // namespace
}  // namespace amenazas
