/*
 * Tests the contributors subsystem. It covers parsing the published checksum list, the in-memory
 * registry with its 24-hour expiry and size cap, the hash checks, and the firewall steps run
 * through a recording command runner. Further tests drive the real binary and the real iptables
 * inside a private network namespace. Another serves the subsystem in-process on a manual clock to
 * test expiry. The service tests skip on machines with secret files, and those that need a
 * namespace also skip when one cannot be made.
 */
#include "contribuidores/contribuidores.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "apoyo/correr.hpp"
#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "apoyo/servidor_en_proceso.hpp"
#include "contribuidores/aislado.hpp"
#include "marco/reloj.hpp"
#include "marco/json.hpp"

namespace contribuidores {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

using apoyo::correr;

void escribir(const std::filesystem::path& ruta, const std::string& texto) {
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete when the next line reads it.
  std::ofstream(ruta, std::ios::binary) << texto;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string leer(const std::filesystem::path& ruta) {
  std::ifstream in(ruta, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ------------------------------------------------------------------------------------------
// The published checksum list.

TEST(ContribSumas, ReadsTheChecksumList) {
  // Each line splits on any white space. The first token is the hash, which is lower-cased, and
  // the second is the name. Lines with fewer than two tokens are skipped, and a later line for the
  // same name replaces the earlier one.
  const std::string texto =
      "ABCDEF  velmora-node-x86_64\r\n"  // CRLF, upper-case hash
      "solo\n"                           // one token: skipped
      "\n"
      "  \t \r\n"
      "1111 otro y mas fichas\n"  // further tokens ignored
      "2222\totro\n"              // a later line wins
      "3333 *con-asterisco\n"     // the checksum tool's binary-mode marker is kept
      "4444\u00a0nbsp\n"          // any white space separates
      "  5555   espacios  \r\n"
      "6666 final";  // no newline at the end
  EXPECT_EQ(leer_sumas(texto), (Binarios{{"velmora-node-x86_64", "abcdef"},
                                         {"otro", "2222"},
                                         {"*con-asterisco", "3333"},
                                         {"nbsp", "4444"},
                                         {"espacios", "5555"},
                                         {"final", "6666"}}));
  // Empty text yields an empty map, not an error.
  EXPECT_TRUE(leer_sumas("").empty());
}

TEST(ContribSumas, AnUnreadableListIsEmpty) {
  apoyo::DirTemporal dir;
  escribir(dir / "bien", "aa  uno\nbb  dos\n");
  escribir(dir / "binario", std::string("aa  uno\n\xff\xfe  dos\n"));
  // Every failure to read (missing file, a folder, or bytes that are not UTF-8) gives an empty
  // list rather than an error.
  EXPECT_EQ(cargar_sumas((dir / "bien").string()).size(), 2u);
  EXPECT_TRUE(cargar_sumas((dir / "no-existe").string()).empty());
  EXPECT_TRUE(cargar_sumas(dir.ruta().string()).empty());  // a folder
  EXPECT_TRUE(cargar_sumas((dir / "binario").string()).empty());  // not UTF-8 text
  // The load line starts with a newline, so in the service output it follows an empty line.
  EXPECT_EQ(linea_carga(3), "\n[contrib] 3 binarios publicados cargados");
}

// ------------------------------------------------------------------------------------------
// The registry.

TEST(ContribRegistro, PurgeRemovesOnlyWhatExpiredBeforeNow) {
  Altas altas;
  // A registration is removed only when `expira` is strictly less than now; `purgar` returns the
  // removed addresses.
  altas["10.0.0.1"] = Alta{"10.0.0.1", 0, 100, "b", 0};
  altas["10.0.0.2"] = Alta{"10.0.0.2", 0, 99, "b", 3};
  EXPECT_EQ(purgar(altas, 100), std::vector<std::string>{"10.0.0.2"});
  ASSERT_EQ(altas.size(), 1u);  // expira == now stays
  EXPECT_EQ(purgar(altas, 101), std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(altas.empty());
}

TEST(ContribRegistro, LimitAndRenewals) {
  Altas altas;
  // Fills the registry with distinct addresses; for example, i = 300 gives 10.0.1.44.
  for (std::size_t i = 0; i < kLimiteAltas; ++i) {
    const std::string ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    auto a = registrar(altas, ip, "b", 1000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->renovaciones, 0u);
  }
  // A new address at the limit is refused and not stored.
  EXPECT_FALSE(registrar(altas, "10.9.9.9", "b", 1000));  // a new address, registry full
  EXPECT_EQ(altas.count("10.9.9.9"), 0u);
  // A renewal passes even at the limit. It replaces the binary and grant time, sets `expira` to
  // now + 86400, and increments the counter.
  auto a = registrar(altas, "10.0.0.7", "otro", 5000);  // a renewal still goes through
  ASSERT_TRUE(a);
  EXPECT_EQ(a->renovaciones, 1u);
  EXPECT_EQ(a->concedida, 5000);
  EXPECT_EQ(a->expira, 5000 + 86400);
  EXPECT_EQ(a->binario, "otro");
  EXPECT_EQ(altas.at("10.0.0.7").renovaciones, 1u);
  EXPECT_EQ(registrar(altas, "10.0.0.7", "otro", 6000)->renovaciones, 2u);
  EXPECT_EQ(altas.size(), kLimiteAltas);
}

TEST(ContribRegistro, HashChecks) {
  const Binarios b = {{"nodo", "abcdef01"}, {"otro", "22"}};
  EXPECT_FALSE(rechazo_hash(b, {"nodo", "abcdef01"}));
  // Matching only lower-cases the received hash.
  EXPECT_FALSE(rechazo_hash(b, {"nodo", "ABCDEF01"}));  // only lower-casing
  // White space is not trimmed: " ABCDEF01 " lower-cases to " abcdef01 ", which the refusal
  // reports as received. The JSON keys come out in sorted order.
  EXPECT_EQ(marco::json::escribir(*rechazo_hash(b, {"nodo", " ABCDEF01 "})),
            R"({"ayuda":"descarga el binario oficial y verifica con 'sha256sum -c SHA256SUMS'",)"
            R"("error":"el hash no coincide con el binario publicado","esperado":"abcdef01","ok":false,"recibido":" abcdef01 "})");
  EXPECT_TRUE(rechazo_hash(b, {"nodo", "sha256:abcdef01"}));  // no prefix removal
  EXPECT_TRUE(rechazo_hash(b, {"nodo", "abcdef01\n"}));
  EXPECT_EQ(marco::json::escribir(*rechazo_hash(b, {"desconocido", "abcdef01"})),
            R"({"error":"binario desconocido","ok":false,"publicados":["nodo","otro"]})");
  // With an empty list, every name is unknown and `publicados` is empty.
  EXPECT_EQ(marco::json::escribir(*rechazo_hash({}, {"nodo", "x"})),
            R"({"error":"binario desconocido","ok":false,"publicados":[]})");
}

// ------------------------------------------------------------------------------------------
// The firewall steps, with a recording stand-in for the command runner.

struct Guion {
  // Every command line run, in order. `por_accion` is keyed by argv[1]; an action with no entry
  // gets status 0.
  std::vector<std::vector<std::string>> corridas;
  std::map<std::string, marco::Resultado<int>> por_accion;  // "-C", "-I", "-D"
};

// Records the command line and completes at once with the scripted result.
marco::Tarea<marco::Resultado<int>> responder(std::shared_ptr<Guion> g, std::vector<std::string> argv) {
  g->corridas.push_back(argv);
  auto it = g->por_accion.find(argv.at(1));
  co_return it == g->por_accion.end() ? marco::Resultado<int>(0) : it->second;
}

Cortafuegos cortafuegos_de(std::shared_ptr<Guion> g, std::string lista) {
  // The shared Guion lets the test read the records after the Cortafuegos has been moved into
  // `abrir`.
  return Cortafuegos{[g](std::vector<std::string> argv) { return responder(g, std::move(argv)); }, std::move(lista)};
}

TEST(ContribCortafuegos, CommandLines) {
  // Insertion goes to position 1 of INPUT, ahead of existing rules; deletion names no position.
  // The address is passed verbatim.
  EXPECT_EQ(orden_regla("-I", "10.1.2.3"), (std::vector<std::string>{"iptables", "-I", "INPUT", "1", "-s", "10.1.2.3", "-p",
                                                                       "tcp", "--dport", "8108", "-j", "ACCEPT"}));
  EXPECT_EQ(orden_regla("-D", "10.1.2.3"), (std::vector<std::string>{"iptables", "-D", "INPUT", "-s", "10.1.2.3", "-p",
                                                                       "tcp", "--dport", "8108", "-j", "ACCEPT"}));
  EXPECT_EQ(orden_regla("-C", "::1").at(1), "-C");
  // Accepted: IPv4, IPv6 in either case, and IPv4-mapped IPv6. Refused: spaces, shell characters,
  // option-like text, zone suffixes and prefixes.
  for (const char* ip : {"10.1.2.3", "::ffff:10.1.2.3", "FE80::1", "fe80::abcd"}) EXPECT_TRUE(ip_aceptable(ip)) << ip;
  for (const char* ip : {"10.1.2.3 ", "1.2.3.4;reboot", "-j", "fe80::1%eth0", "10.0.0.0/8", "g::1", "$(id)"})
    EXPECT_FALSE(ip_aceptable(ip)) << ip;
}

TEST(ContribCortafuegos, OpeningChecksBeforeInsertingAndNeedsStatusZero) {
  apoyo::DirTemporal dir;
  struct Caso {
    std::optional<marco::Resultado<int>> c, i;
    std::string ip;
    std::vector<std::string> acciones;
    bool aplicada;
  };
  // A failure result rather than an exit status, as when iptables cannot be run.
  const marco::Resultado<int> no_arranca = marco::Fallo{"no se pudo ejecutar iptables"};
  // A "-C" status of 0 means the rule exists and nothing is inserted. Any other "-C" outcome leads
  // to "-I". Only an "-I" status of 0, or an existing rule, counts as applied. An unacceptable
  // address runs no command.
  const Caso casos[] = {
      {1, 0, "10.0.0.1", {"-C", "-I"}, true},              // absent: inserted
      {0, std::nullopt, "10.0.0.1", {"-C"}, true},         // already there (a renewal): not stacked
      {1, 4, "10.0.0.1", {"-C", "-I"}, false},             // insertion refused by iptables
      {2, 0, "10.0.0.1", {"-C", "-I"}, true},              // the check itself failed: insert anyway
      {no_arranca, no_arranca, "10.0.0.1", {"-C", "-I"}, false},  // iptables missing
      {0, 0, "10.0.0.1;x", {}, false},                     // never reaches a command line
  };
  int n = 0;
  for (const auto& caso : casos) {
    auto g = std::make_shared<Guion>();
    if (caso.c) g->por_accion.emplace("-C", *caso.c);
    if (caso.i) g->por_accion.emplace("-I", *caso.i);
    // Each case gets its own recent-list file.
    const auto lista = dir / ("lista" + std::to_string(n++));
    escribir(lista, "");
    // On success the address is written to the list prefixed with "-", which removes it from an
    // xt_recent list.
    const bool aplicada = correr(abrir(cortafuegos_de(g, lista.string()), caso.ip));
    EXPECT_EQ(aplicada, caso.aplicada) << n;
    std::vector<std::string> acciones;
    for (const auto& argv : g->corridas) {
      acciones.push_back(argv.at(1));
      EXPECT_EQ(argv, orden_regla(argv.at(1), caso.ip));
    }
    EXPECT_EQ(acciones, caso.acciones) << n;
    // The address leaves the recent list only when its rule is in place.
    EXPECT_EQ(leer(lista), caso.aplicada ? "-" + caso.ip : "") << n;
  }
  // A missing recent list changes nothing.
  auto g = std::make_shared<Guion>();
  g->por_accion.emplace("-C", 1);
  // When the recent list is missing, the address cannot be removed from it, yet the opening still
  // reports success.
  EXPECT_TRUE(correr(abrir(cortafuegos_de(g, (dir / "no" / "existe").string()), "10.0.0.2")));
}

// Wraps `quitar_reglas` in a task that yields a value, which `apoyo::correr` then drives to the
// end.
marco::Tarea<int> quitar(Cortafuegos cf, std::vector<std::string> ips) {
  co_await quitar_reglas(cf, std::move(ips));
  co_return 0;
}

TEST(ContribCortafuegos, PurgeDeletesEachRuleIgnoringOutcomes) {
  auto g = std::make_shared<Guion>();
  g->por_accion.emplace("-D", marco::Fallo{"no se pudo ejecutar iptables"});
  correr(quitar(cortafuegos_de(g, "/nonexistent"), {"10.0.0.1", "10.0.0.2 ", "::1"}));
  ASSERT_EQ(g->corridas.size(), 2u);
  EXPECT_EQ(g->corridas[0], orden_regla("-D", "10.0.0.1"));
  EXPECT_EQ(g->corridas[1], orden_regla("-D", "::1"));
}

// ------------------------------------------------------------------------------------------
// Against the real binary and the real iptables, in a network namespace of the test's own.

constexpr const char* kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// The same hash in upper case, sent over HTTP to check the lower-casing end to end.
constexpr const char* kHashMayusculas = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

std::string peticion(const std::string& binario, const std::string& hash) {
  return json{{"binario", binario}, {"sha256", hash}}.dump();
}

// The line `iptables -S` prints for the rule `preparar` adds.
constexpr const char* kReglaRecent =
    "-A INPUT -p tcp -m tcp --dport 8108 -m recent --set --name P2P --mask 255.255.255.255 --rsource";

// `linea` is a whole line of `salida`, right after an empty one.
bool linea_tras_linea_vacia(const std::string& salida, const std::string& linea) {
  // The prepended newline lets a match at the very start count when the output begins with an
  // empty line. For example, "\n[contrib] x\n" becomes "\n\n[contrib] x\n" and matches "[contrib]
  // x".
  return ("\n" + salida).find("\n\n" + linea + "\n") != std::string::npos;
}

class ContribServicio : public ::testing::Test {
 protected:
  void SetUp() override {
    APOYO_SIN_FICHEROS_DE_SECRETO();
  }
  void aislar() {
    if (auto motivo = prueba::sin_espacios_de_red()) GTEST_SKIP() << *motivo;
  }
  // Per-test folder for the checksum list and the recorder's files.
  apoyo::DirTemporal dir;
};

TEST_F(ContribServicio, RegistrationOpensThePort) {
  aislar();
  escribir(dir / "SHA256SUMS", std::string(kHash) + "  velmora-node-x86_64\r\n");
  // NODO_SEMILLA appears below in the node command and the download address.
  prueba::ServicioAislado s({{"RUTA_SHA256SUMS", (dir / "SHA256SUMS").string()}, {"NODO_SEMILLA", "semilla.prueba"}});
  const auto p = s.puerto();
  const std::string regla_a = "-A INPUT -s 127.0.0.5/32 -p tcp -m tcp --dport 8108 -j ACCEPT";
  const std::string regla_b = "-A INPUT -s 127.0.0.6/32 -p tcp -m tcp --dport 8108 -j ACCEPT";

  // The address is on the recent list, as after a flood of connection attempts.
  escribir(s.ruta_recientes(), "+127.0.0.5");
  ASSERT_NE(leer(s.ruta_recientes()).find("src=127.0.0.5 "), std::string::npos);

  auto r = s.en_red([&] { return apoyo::post_json(p, "/contribuidor/alta", peticion("velmora-node-x86_64", kHashMayusculas), "127.0.0.5"); });
  ASSERT_EQ(r.estado, 200);
  EXPECT_EQ(r.cuerpo,
            R"({"binario":"velmora-node-x86_64","expira_en_horas":24,"ip":"127.0.0.5",)"
            R"("nota":"el alta caduca en 24 h; vuelve a llamar a este endpoint para renovarla","ok":true,"regla_aplicada":true,)"
            R"("renovaciones":0,"siguiente":"arranca tu nodo: ./velmora-node -datadir=~/.velmorachain -addnode=semilla.prueba:8108 -printtoconsole"})");
  // The accept rule sits above the recent rule, and the address has left the recent list.
  EXPECT_EQ(s.reglas(), (std::vector<std::string>{"-P INPUT ACCEPT", regla_a, kReglaRecent}));
  EXPECT_EQ(leer(s.ruta_recientes()).find("src=127.0.0.5 "), std::string::npos);

  // A second address goes in at position 1; a renewal keeps its single rule.
  r = s.en_red([&] { return apoyo::post_json(p, "/contribuidor/alta", peticion("velmora-node-x86_64", kHash), "127.0.0.6"); });
  EXPECT_EQ(r.json()["regla_aplicada"], true);
  r = s.en_red([&] { return apoyo::post_json(p, "/contribuidor/alta", peticion("velmora-node-x86_64", kHash), "127.0.0.5"); });
  EXPECT_EQ(r.json()["renovaciones"], 1);
  EXPECT_EQ(r.json()["regla_aplicada"], true);
  EXPECT_EQ(s.reglas(), (std::vector<std::string>{"-P INPUT ACCEPT", regla_b, regla_a, kReglaRecent}));

  auto estado = s.en_red([&] { return apoyo::get(p, "/contribuidor/estado"); }).json();
  ASSERT_EQ(estado["altas_activas"], 2);
  EXPECT_EQ(estado["altas"][0]["ip"], "127.0.0.5");
  EXPECT_EQ(estado["altas"][0]["renovaciones"], 1);
  const std::int64_t expira = estado["altas"][0]["expira"];
  EXPECT_EQ(expira - estado["altas"][0]["concedida"].get<std::int64_t>(), 86400);
  // The download address is built from NODO_SEMILLA on port 8420.
  EXPECT_EQ(estado["descargas"], "http://semilla.prueba:8420/");
}

// Expiry: the subsystem as the service builds it, over a real socket, driving the real iptables
// of a namespace of the test's own, on a manual clock. Two days later the next request purges
// both registrations and deletes their rules.
TEST_F(ContribServicio, ThePurgeClosesThePortTwoDaysLater) {
  aislar();
  escribir(dir / "SHA256SUMS", std::string(kHash) + "  velmora-node-x86_64\r\n");
  prueba::EspacioAislado red;
  auto reloj = std::make_shared<marco::RelojManual>();
  // Built as the service builds it, but with the namespace's firewall and a manual clock, and
  // served in-process by `router(c)`.
  auto c = std::make_shared<Contribuidores>(cargar_sumas((dir / "SHA256SUMS").string()), "semilla.prueba",
                                            red.cortafuegos(), reloj);
  apoyo::ServidorEnProceso servidor(router(c), {});
  const auto p = servidor.puerto();
  for (const char* ip : {"127.0.0.5", "127.0.0.6"})
    EXPECT_EQ(apoyo::post_json(p, "/contribuidor/alta", peticion("velmora-node-x86_64", kHash), ip).json()["regla_aplicada"],
              true);
  EXPECT_EQ(red.reglas(), (std::vector<std::string>{"-P INPUT ACCEPT",
                                                    "-A INPUT -s 127.0.0.6/32 -p tcp -m tcp --dport 8108 -j ACCEPT",
                                                    "-A INPUT -s 127.0.0.5/32 -p tcp -m tcp --dport 8108 -j ACCEPT",
                                                    kReglaRecent}));
  // 23 hours is still before the 24-hour expiry.
  reloj->avanzar(std::chrono::hours(23));  // still within the day
  EXPECT_EQ(apoyo::get(p, "/contribuidor/estado").json()["altas_activas"], 2);

  // 23 + 25 = 48 hours, past both expiries. The next request purges both registrations and deletes
  // their rules.
  reloj->avanzar(std::chrono::hours(25));
  const json estado = apoyo::get(p, "/contribuidor/estado").json();
  EXPECT_EQ(estado["altas_activas"], 0);
  EXPECT_EQ(estado["altas"], json::array());
  EXPECT_EQ(red.reglas(), (std::vector<std::string>{"-P INPUT ACCEPT", kReglaRecent}));
}

TEST_F(ContribServicio, WithoutIptablesRegistrationsStandAndTheRegistryFills) {
  aislar();
  // The "solo" line has one token and is skipped, so one binary is loaded.
  escribir(dir / "SHA256SUMS", std::string(kHash) + "  velmora-node-x86_64\nsolo\n");
  apoyo::DirTemporal sin_programas;  // PATH without iptables
  // PATH is an empty folder, so the service finds no iptables at start-up.
  prueba::ServicioAislado s({{"RUTA_SHA256SUMS", (dir / "SHA256SUMS").string()}, {"PATH", sin_programas.ruta().string()}});
  const auto p = s.puerto();
  EXPECT_TRUE(linea_tras_linea_vacia(s.servicio().proceso().salida(), "[contrib] 1 binarios publicados cargados"));
  EXPECT_NE(s.servicio().proceso().salida().find(
                "\n[contrib] iptables no encontrado: las altas se guardan sin abrir el puerto P2P\n"),
            std::string::npos);

  const auto respuestas = s.en_red([&] {
    std::vector<apoyo::Recibida> r;
    // Wrong shapes: refused before the handler.
    r.push_back(apoyo::post_json(p, "/contribuidor/alta", R"({"binario":"velmora-node-x86_64"})"));
    r.push_back(apoyo::post_json(p, "/contribuidor/alta", R"({"binario":5,"sha256":"x"})"));
    r.push_back(apoyo::post_json(p, "/contribuidor/alta", "no json"));
    // Refusals of the handler.
    r.push_back(apoyo::post_json(p, "/contribuidor/alta", peticion("solo", kHash)));
    r.push_back(apoyo::post_json(p, "/contribuidor/alta", peticion("velmora-node-x86_64", std::string(" ") + kHash)));
    for (int i = 0; i < 200; ++i)
      r.push_back(apoyo::post_json(p, "/contribuidor/alta", peticion("velmora-node-x86_64", kHash),
                                   "127.1." + std::to_string(i / 100) + "." + std::to_string(i % 100 + 1)));
    r.push_back(apoyo::post_json(p, "/contribuidor/alta", peticion("velmora-node-x86_64", kHash), "127.2.0.1"));
    r.push_back(apoyo::post_json(p, "/contribuidor/alta", peticion("velmora-node-x86_64", kHash), "127.1.0.1"));
    r.push_back(apoyo::get(p, "/contribuidor/estado"));
    return r;
  });
  // 5 refusals + 200 registrations + 1 refusal + 1 renewal + 1 status = 208.
  ASSERT_EQ(respuestas.size(), 208u);
  EXPECT_EQ(respuestas[0].estado, 422);
  EXPECT_EQ(respuestas[0].cuerpo, "Failed to deserialize the JSON body into the target type: missing field `sha256`");
  EXPECT_EQ(respuestas[1].estado, 422);
  EXPECT_EQ(respuestas[1].cuerpo,
            "Failed to deserialize the JSON body into the target type: binario: invalid type: integer `5`, expected a string");
  EXPECT_EQ(respuestas[2].estado, 400);
  EXPECT_EQ(respuestas[3].cuerpo, R"({"error":"binario desconocido","ok":false,"publicados":["velmora-node-x86_64"]})");
  EXPECT_EQ(respuestas[4].json()["error"], "el hash no coincide con el binario publicado");
  for (int i = 5; i < 205; ++i) {
    const auto j = respuestas[i].json();
    ASSERT_EQ(j["ok"], true) << i;
    EXPECT_EQ(j["regla_aplicada"], false);  // stored all the same
  }
  EXPECT_EQ(respuestas[205].cuerpo, R"({"error":"limite de altas alcanzado; reintenta mas tarde","ok":false})");
  EXPECT_EQ(respuestas[206].json()["renovaciones"], 1);  // a renewal at the limit
  const auto estado = respuestas[207].json();
  EXPECT_EQ(estado["altas_activas"], 200);
  for (const auto& a : estado["altas"]) EXPECT_NE(a["ip"], "127.2.0.1");
}

TEST_F(ContribServicio, IptablesRunsByItsPathWithNothingOfTheServiceEnvironment) {
  // A stand-in iptables, found through the service's PATH at start-up, records how it was run.
  aislar();
  escribir(dir / "SHA256SUMS", std::string(kHash) + "  velmora-node-x86_64\n");
  apoyo::DirTemporal programas;
  const std::string falso = (programas / "iptables").string();
  // The script appends "$0 args" to `ordenes` and writes its environment to `entorno`. `env` exits
  // 0, so a "-C" run reports the rule as present.
  escribir(falso, "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> " + (dir / "ordenes").string() + "\nexec /usr/bin/env > " +
                      (dir / "entorno").string() + "\n");
  // The script needs execute permission before PATH lookup can find it.
  std::filesystem::permissions(falso, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
  prueba::ServicioAislado s({{"RUTA_SHA256SUMS", (dir / "SHA256SUMS").string()},
                             {"PATH", ".:" + programas.ruta().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                             {"BRIDGE_WEBHOOK_SECRET", "secreto-del-puente"}});
  EXPECT_EQ(s.servicio().proceso().salida().find("iptables no encontrado"), std::string::npos);
  const auto r = s.en_red([&] {
    return apoyo::post_json(s.puerto(), "/contribuidor/alta", peticion("velmora-node-x86_64", kHash), "127.0.0.5");
  });
  EXPECT_EQ(r.json()["regla_aplicada"], true);  // the stand-in's "-C" found the rule
  // Only "-C" ran, with the absolute path as $0.
  EXPECT_EQ(leer(dir / "ordenes"), falso + " -C INPUT -s 127.0.0.5 -p tcp --dport 8108 -j ACCEPT\n");
  std::istringstream entorno(leer(dir / "entorno"));
  std::vector<std::string> vistas;
  for (std::string l; std::getline(entorno, l);)
    if (!l.starts_with("PWD=")) vistas.push_back(l);  // the shell's own
  // iptables sees only PATH and LC_ALL=C; BRIDGE_WEBHOOK_SECRET and the rest of the service's
  // environment are not passed on.
  EXPECT_EQ(vistas, (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}));
  EXPECT_EQ(s.reglas().size(), 2u);  // the real firewall untouched: the policy and the recent rule
}

TEST_F(ContribServicio, AnUnreadableListKnowsNoExecutable) {
  // No registration can succeed, so no firewall command can run: no namespace needed.
  apoyo::Servicio s({{"RUTA_SHA256SUMS", (dir / "no-existe").string()}});
  EXPECT_TRUE(linea_tras_linea_vacia(s.proceso().salida(), "[contrib] 0 binarios publicados cargados"));
  const auto r = apoyo::post_json(s.puerto(), "/contribuidor/alta", peticion("velmora-node-x86_64", kHash));
  EXPECT_EQ(r.cuerpo, R"({"error":"binario desconocido","ok":false,"publicados":[]})");
  const auto estado = apoyo::get(s.puerto(), "/contribuidor/estado");
  // With no binaries, the status page lists no valid binaries and no registrations and shows the
  // built-in download address and the limit of 200.
  EXPECT_EQ(estado.cuerpo,
            R"({"altas":[],"altas_activas":0,"binarios_validos":[],)"
            R"("como_funciona":"envia el SHA-256 del binario oficial que vas a ejecutar y se te abre el P2P durante 24 h",)"
            R"("descargas":"http://semilla1.velmorachain.net:8420/","ejemplo":{)"
            R"("paso_1":"curl -O http://semilla1.velmorachain.net:8420/velmora-node-x86_64",)"
            R"("paso_2":"curl -O http://semilla1.velmorachain.net:8420/SHA256SUMS","paso_3":"sha256sum -c SHA256SUMS",)"
            R"("paso_4":"curl -X POST http://<host>:8151/contribuidor/alta -H 'Content-Type: application/json' -d )"
            R"('{\"binario\":\"velmora-node-x86_64\",\"sha256\":\"<el tuyo>\"}'"},"limite":200,)"
            R"("por_que":"el puerto P2P tiene rate-limit contra inundacion; probar que ejecutas el binario publicado distingue )"
            R"(a un nodo nuevo de un escaneo","programa":"Contribuidores de VelmoraChain","validez_horas":24})");
}

}  // namespace
}  // namespace contribuidores
