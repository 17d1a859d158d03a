/*
 * Tests how threat records are federated between nodes. The unit tests cover merging two records
 * for one address, taking in a node's batch, capping the table, sharing node names, and writing
 * and reading the store file, including refusals that name the field path. They also cover the
 * status summary and the publication text checked against the frame's writer. The service tests
 * send peer batches over HTTP and check that unreadable store files are moved aside rather than
 * written over. Finally, child processes are killed with SIGKILL at points of a save timed through
 * inotify, to show the store file is always a whole old table or a whole new one.
 */
#include "amenazas/federacion.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <random>
#include <thread>

#include "amenazas/amenazas.hpp"
#include "amenazas/lote_xdp.hpp"
#include "amenazas/malla.hpp"
#include "amenazas/puente.hpp"
#include "apoyo/cliente.hpp"
#include "apoyo/correr.hpp"
#include "apoyo/hijo.hpp"
#include "apoyo/servicio.hpp"
#include "marco/fichero.hpp"
#include "marco/json.hpp"
#include "marco/reloj.hpp"
#include "marco/runtime.hpp"
#include "marco/tiempo.hpp"

namespace federacion {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Builds a federated record with flags {2}, TTL 64 and the linux/unix guess fixed, so each test
// varies only what it passes. The seen times default to 10 and 20.
AmenazaFederada registro(const std::string& ip, const std::string& clase, std::uint64_t sondeos,
                         std::vector<std::uint16_t> puertos, std::vector<std::string> visto_en,
                         std::int64_t primer = 10, std::int64_t ultimo = 20) {
  AmenazaFederada a;
  a.ip = ip;
  a.clasificacion = clase;
  a.sondeos = sondeos;
  a.puertos = std::move(puertos);
  a.flags_tcp = {2};
  a.ttl = 64;
  a.so_probable = "linux/unix";
  a.visto_en = std::move(visto_en);
  a.primer_visto = primer;
  a.ultimo_visto = ultimo;
  return a;
}

// The JSON form used to build request bodies and hand-made store files.
json registro_json(const AmenazaFederada& a) {
  return json{{"ip", a.ip},
              {"clasificacion", a.clasificacion},
              {"sondeos", a.sondeos},
              {"puertos", a.puertos},
              {"flags_tcp", a.flags_tcp},
              {"ttl", a.ttl},
              {"so_probable", a.so_probable},
              {"visto_en", a.visto_en},
              {"primer_visto", a.primer_visto},
              {"ultimo_visto", a.ultimo_visto}};
}

TEST(Federacion, MergeRules) {
  // The stored record e takes in the incoming record i; the checks below trace each field.
  AmenazaFederada e = registro("1.2.3.4", "barrido de puertos", 5, {22, 80}, {"a"}, -50, 100);
  AmenazaFederada i = registro("1.2.3.4", "sondeo aislado", 7, {443, 22, 8080}, {"b", "a"}, -60, 90);
  i.ttl = 200;
  i.so_probable = "windows";
  i.flags_tcp = {18, 2};
  fusionar(e, i);
  // Probes add up: 5 + 7 = 12.
  EXPECT_EQ(e.sondeos, 12u);
  // Ports keep the stored order and append only the incoming ports not already there, 443 and
  // 8080.
  EXPECT_EQ(e.puertos, (std::vector<std::uint16_t>{22, 80, 443, 8080}));
  EXPECT_EQ(e.flags_tcp, (std::vector<std::uint8_t>{2, 18}));
  // Node names merge the same way: "b" is new and "a" is already present.
  EXPECT_EQ(e.visto_en, (std::vector<std::string>{"a", "b"}));
  // Keeps the earliest first sighting and the latest last sighting: min(-50, -60) and max(100,
  // 90).
  EXPECT_EQ(e.primer_visto, -60);
  EXPECT_EQ(e.ultimo_visto, 100);
  EXPECT_EQ(e.clasificacion, "barrido de puertos");  // never goes down
  EXPECT_EQ(e.ttl, 64);                              // the first record's
  EXPECT_EQ(e.so_probable, "linux/unix");

  // The ranks, as these cases show: isolated is below insistent, which is below sweep. A label
  // outside the three ranks no higher than insistent, and on an equal rank the stored label stays.
  const std::tuple<const char*, const char*, const char*> rangos[] = {
      {"sondeo aislado", "sondeo insistente", "sondeo insistente"},
      {"sondeo insistente", "barrido de puertos", "barrido de puertos"},
      {"sondeo insistente", "otra cosa", "sondeo insistente"},
      {"otra cosa", "sondeo aislado", "otra cosa"},  // equal rank: kept
  };
  for (const auto& [guardada, llegada, resultado] : rangos) {
    AmenazaFederada x = registro("x", guardada, 1, {}, {});
    fusionar(x, registro("x", llegada, 1, {}, {}));
    EXPECT_EQ(x.clasificacion, resultado) << guardada << " + " << llegada;
  }
  // Counts from peers stop at the largest value instead of wrapping round.
  AmenazaFederada grande = registro("x", "", UINT64_MAX - 1, {}, {});
  fusionar(grande, registro("x", "", 5, {}, {}));
  // UINT64_MAX - 1 plus 5 saturates at UINT64_MAX.
  EXPECT_EQ(grande.sondeos, UINT64_MAX);
}

TEST(Federacion, BatchIntakeAndSizeCap) {
  Tabla t;
  LoteFederado primero{"nodo-a", {registro("1.1.1.1", "sondeo aislado", 3, {22}, {})}};
  // The batch's node name is added to the record's visto_en, which was empty.
  auto c = incorporar(t, primero);
  EXPECT_EQ(c.nuevas, 1u);
  EXPECT_EQ(t.at("1.1.1.1").visto_en, (std::vector<std::string>{"nodo-a"}));
  // A second node, and the same address twice in one batch.
  LoteFederado segundo{"nodo-b",
                       {registro("1.1.1.1", "sondeo aislado", 4, {80, 22}, {}), registro("2.2.2.2", "x", 1, {}, {}),
                        registro("2.2.2.2", "x", 1, {}, {"nodo-c"})}};
  // One address is already known and merges. The other is new and appears twice, so its second
  // copy merges into the first: one new, two merged.
  c = incorporar(t, segundo);
  EXPECT_EQ(c.nuevas, 1u);
  EXPECT_EQ(c.fusionadas, 2u);
  const auto& a = t.at("1.1.1.1");
  EXPECT_EQ(a.visto_en, (std::vector<std::string>{"nodo-a", "nodo-b"}));
  // 3 + 4 probes. The ports {22} joined with {80, 22} keep 22 first.
  EXPECT_EQ(a.sondeos, 7u);
  EXPECT_EQ(a.puertos, (std::vector<std::uint16_t>{22, 80}));
  // The record's own node "nodo-c" joins the batch's node.
  EXPECT_EQ(t.at("2.2.2.2").visto_en, (std::vector<std::string>{"nodo-b", "nodo-c"}));

  Tabla grande;
  for (int i = 0; i < 5003; ++i) {
    const std::string ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    // Last sightings are 1000 + i, except record 17 at -5, the oldest of all.
    grande.emplace(ip, registro(ip, "x", 1, {}, {}, 0, i == 17 ? -5 : 1000 + i));
  }
  // 5003 records against a cap of 5000, so the three least recently seen go: record 17 (-5), then
  // records 0 and 1 (1000 and 1001). Record 2 (1002) stays.
  recortar(grande);
  ASSERT_EQ(grande.size(), 5000u);
  EXPECT_FALSE(grande.contains("10.0.0.17"));  // the least recently seen go first
  EXPECT_FALSE(grande.contains("10.0.0.0"));
  EXPECT_FALSE(grande.contains("10.0.0.1"));
  EXPECT_TRUE(grande.contains("10.0.0.2"));
  // At the cap, recortar removes nothing.
  recortar(grande);
  EXPECT_EQ(grande.size(), 5000u);
}

// A batch's node name is one object, shared by every record it joins and, through the table's
// names, by later batches of the same node: never one copy per record.
TEST(Federacion, ABatchNamesItsNodeOnce) {
  Tabla t;
  // A 100000-byte name would make any per-record copy costly; comparte shows whether the storage
  // is shared.
  const std::string nodo(100'000, 'n');
  incorporar(t, LoteFederado{nodo, {registro("1.1.1.1", "x", 1, {}, {}), registro("2.2.2.2", "x", 1, {}, {})}});
  const amenazas::Nombre& a = t.at("1.1.1.1").visto_en.front();
  EXPECT_EQ(a, nodo);
  EXPECT_TRUE(a.comparte(t.at("2.2.2.2").visto_en.front()));
  // These records already list the node. The merge must not add it twice and must reuse the same
  // shared name.
  incorporar(t, LoteFederado{nodo, {registro("3.3.3.3", "x", 1, {}, {nodo}), registro("1.1.1.1", "x", 1, {}, {nodo})}});
  EXPECT_TRUE(a.comparte(t.at("3.3.3.3").visto_en.front()));
  EXPECT_EQ(t.at("1.1.1.1").visto_en.size(), 1u);
  EXPECT_EQ(t.at("3.3.3.3").visto_en.size(), 1u);
  EXPECT_EQ(a.usos(), 4u);  // three records and the table
}

// Long lists meet long lists: visto_en past its scan, ports past their bits' threshold.
TEST(Federacion, LongListsMergeAsShortOnesDo) {
  std::vector<std::string> nodos_e, nodos_i;
  std::vector<std::uint16_t> puertos_e, puertos_i;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    nodos_e.push_back(n + "e");
    // The incoming names repeat every odd-index stored name and add 1500 new names ending in "i",
    // so 3000 + 1500 = 4500.
    nodos_i.push_back(n + (i % 2 ? "e" : "i"));
    puertos_e.push_back(static_cast<std::uint16_t>(i));
    // The incoming ports run 6000, 5998, ... 2. The even ones below 3000 are already stored, and
    // the 1501 from 3000 up are new.
    puertos_i.push_back(static_cast<std::uint16_t>(6000 - 2 * i));
  }
  AmenazaFederada e = registro("x", "x", 1, puertos_e, nodos_e);
  fusionar(e, registro("x", "x", 1, puertos_i, nodos_i));
  ASSERT_EQ(e.visto_en.size(), 4500u);
  // New names are appended after the 3000 stored ones, in incoming order.
  EXPECT_EQ(e.visto_en[3000], "0i");
  EXPECT_EQ(e.visto_en[4499], "2998i");
  ASSERT_EQ(e.puertos.size(), 4501u);  // 6000, 5998 ... 3000 are new
  EXPECT_EQ(e.puertos[3000], 6000);
  EXPECT_EQ(e.puertos.back(), 3000);
}

TEST(Federacion, StoreFile) {
  Tabla t;
  t.emplace("1.2.3.4", registro("1.2.3.4", "barrido de puertos", 9, {22, 23, 80}, {"seed", "n\"2"}, -3, 7));
  const std::string texto = escribir_almacen(t);
  // The store text keeps fields in declared order with ip first, not in byte order, and it escapes
  // the quote in a node name.
  EXPECT_EQ(texto,
            R"({"1.2.3.4":{"ip":"1.2.3.4","clasificacion":"barrido de puertos","sondeos":9,"puertos":[22,23,80],)"
            R"("flags_tcp":[2],"ttl":64,"so_probable":"linux/unix","visto_en":["seed","n\"2"],"primer_visto":-3,)"
            R"("ultimo_visto":7}})");
  auto leida = leer_almacen(texto);
  ASSERT_TRUE(leida.ok()) << leida.error();
  // Reading the text and writing it back gives the same text.
  EXPECT_EQ(escribir_almacen(*leida), texto);
  EXPECT_EQ(escribir_almacen({}), "{}");
  ASSERT_TRUE(leer_almacen("{}").ok());

  // Any fault loses the whole file: nothing is loaded partly.
  const std::pair<std::string, std::string> malos[] = {
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"[]", "invalid type: sequence, expected a map"},
      {R"({"a":{"ip":"a"}})", "a: missing field `clasificacion`"},
      {std::string(R"({"a":)") + registro_json(registro("a", "x", 1, {}, {})).dump().replace(1, 0, R"("ttl":300,)") +
           "}",
       "a: duplicate field `ttl`"},
  };
  // Each text must be refused with exactly its message. The fourth inserts "ttl":300 right after
  // the record's opening brace so ttl appears twice, and the duplicate is reported rather than the
  // out-of-range value.
  for (const auto& [texto_malo, error] : malos) {
    auto r = leer_almacen(texto_malo);
    ASSERT_FALSE(r.ok()) << texto_malo;
    EXPECT_EQ(r.error(), error);
  }
  json uno = json::object();
  uno["a"] = registro_json(registro("a", "x", 1, {}, {}));
  uno["a"]["ttl"] = 300;
  // The path in the error names the record key, then the field.
  EXPECT_EQ(leer_almacen(uno.dump()).error(), "a.ttl: invalid value: integer `300`, expected u8");

  // Repeated ports and flag bytes go as the file is read; the first sight stays.
  uno["a"] = registro_json(registro("a", "x", 1, {443, 22, 443, 22}, {"n", "n"}));
  uno["a"]["flags_tcp"] = {18, 2, 18};
  auto repetidos = leer_almacen(uno.dump());
  ASSERT_TRUE(repetidos.ok());
  EXPECT_EQ(repetidos->at("a").puertos, (std::vector<std::uint16_t>{443, 22}));
  EXPECT_EQ(repetidos->at("a").flags_tcp, (std::vector<std::uint8_t>{18, 2}));
  // Ports and flags drop repeats on read, but node names do not.
  EXPECT_EQ(repetidos->at("a").visto_en, (std::vector<std::string>{"n", "n"}));  // names are kept as stored
}

TEST(Federacion, PeerBatchRefusalsNameThePath) {
  const std::pair<json, std::string> casos[] = {
      {json{{"amenazas", json::array()}}, "missing field `nodo`"},
      {json{{"nodo", "a"}}, "missing field `amenazas`"},
      {json{{"nodo", "a"}, {"amenazas", json::object()}}, "amenazas: invalid type: map, expected a sequence"},
  };
  for (const auto& [cuerpo, error] : casos) {
    auto doc = marco::json::parsear(cuerpo.dump());
    // leer_lote works on the parsed document. A missing or mistyped top-level member is named by
    // the field alone.
    auto r = leer_lote(*doc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
  }
  const std::pair<const char*, json> campos[] = {{"ttl", 256},
                                                 {"puertos", json::array({22, 65536})},
                                                 {"sondeos", -1},
                                                 {"primer_visto", 1.5},
                                                 {"visto_en", json::array({1})}};
  // Each bad field sits in the second record, after a valid first one, so the paths start with
  // amenazas[1]. The bad values are 256 over u8, 65536 at index 1 of the ports over u16, -1 below
  // u64, 1.5 as a non-integer, and 1 as a non-string.
  const char* esperados[] = {"amenazas[1].ttl: invalid value: integer `256`, expected u8",
                             "amenazas[1].puertos[1]: invalid value: integer `65536`, expected u16",
                             "amenazas[1].sondeos: invalid value: integer `-1`, expected u64",
                             "amenazas[1].primer_visto: invalid type: floating point `1.5`, expected i64",
                             "amenazas[1].visto_en[0]: invalid type: integer `1`, expected a string"};
  for (std::size_t i = 0; i < std::size(campos); ++i) {
    json malo = registro_json(registro("b", "x", 1, {}, {}));
    malo[campos[i].first] = campos[i].second;
    // The valid first record does not stop the batch from being refused for the second.
    json cuerpo{{"nodo", "a"}, {"amenazas", json::array({registro_json(registro("a", "x", 1, {}, {})), malo})}};
    auto doc = marco::json::parsear(cuerpo.dump());
    auto r = leer_lote(*doc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), esperados[i]);
  }
}

TEST(Federacion, ReportingSummary) {
  Tabla t;
  t.emplace("a", registro("a", "x", 5, {}, {"n1"}));
  t.emplace("b", registro("b", "x", 7, {}, {"n1", "n2"}));
  // Report times relative to 1000: 299 s ago, 300 s ago, and 5 s ahead.
  Nodos n{{"n1", 1000 - 299}, {"n2", 1000 - 300}, {"n3", 1000 + 5}};
  const json r = resumen_estado(t, n, 1000);
  EXPECT_EQ(r["ips_unicas"], 2);
  // Only record b lists two nodes.
  EXPECT_EQ(r["ips_vistas_en_varios_nodos"], 1);
  EXPECT_EQ(r["sondeos_totales"], 12);
  // n3 is counted though no record names it, so nodes are counted from the report times.
  EXPECT_EQ(r["nodos_reportando"], 3);
  EXPECT_EQ(r["producto"], "VivazaDevizo federado");
  EXPECT_EQ(r["valor_añadido"], "una IP vista en varios nodos revela alcance del ataque, no solo su existencia");
  for (const auto& e : r["nodos"]) {
    const std::string nodo = e["nodo"];
    const json esperado = nodo == "n1"   ? json{{"activo", true}, {"hace_segundos", 299}, {"nodo", "n1"}}
                          : nodo == "n2" ? json{{"activo", false}, {"hace_segundos", 300}, {"nodo", "n2"}}
                                         : json{{"activo", true}, {"hace_segundos", -5}, {"nodo", "n3"}};
    EXPECT_EQ(e, esperado);
  }
}

TEST(Federacion, PublicationMatchesTheFrameWriter) {
  Tabla t;
  std::mt19937 azar(3);
  for (int i = 0; i < 200; ++i) {
    // Every seventh address carries a quote, a backslash, a tab and non-ASCII text. The node
    // "b\x01" needs a control escape, and the seen times include negative and large values.
    const std::string ip = (i % 7 ? "10.0.0." : "ñ\"\\\t") + std::to_string(i);
    t.emplace(ip, registro(ip, i % 3 ? "sondeo aislado" : "barrido de puertos", azar() % 20, {1, 2},
                           {"a", "b\x01"}, -static_cast<std::int64_t>(azar()), azar()));
  }
  const std::string texto = publicar(t);
  auto doc = marco::json::parsear(texto);
  ASSERT_TRUE(doc.ok());
  // Writing the parsed text back with the frame's writer must give the same bytes.
  EXPECT_EQ(marco::json::escribir(doc->valor), texto);
  EXPECT_EQ(doc->valor["total"], 200);
  EXPECT_EQ(doc->valor["fuente"], "sensores XDP/eBPF en los nodos de la red");
  EXPECT_EQ(doc->valor["nota"], "'visto_en' indica en cuantos nodos aparecio: mas nodos significa un escaneo mas amplio");
  const auto& lista = doc->valor["amenazas"];
  for (std::size_t i = 1; i < lista.size(); ++i) EXPECT_GE(lista[i - 1]["sondeos"], lista[i]["sondeos"]);
  auto almacen = leer_almacen(escribir_almacen(t));
  ASSERT_TRUE(almacen.ok());
  // After a store round trip, the store text and the publication keep their lengths.
  EXPECT_EQ(escribir_almacen(*almacen).size(), escribir_almacen(t).size());
  EXPECT_EQ(publicar(*almacen).size(), texto.size());
}

// An unreadable store whose move aside fails (the .ilegible name is a folder that is not
// empty): said once, never written over; the first save after the way is clear moves it aside
// and writes the table.
TEST(FederacionAlmacen, AStoreThatCannotBeSetAsideWaitsForTheMove) {
  apoyo::DirTemporal dir;
  const std::string ruta = dir / "federacion.json";
  // The file is not JSON, so the store cannot be read at start.
  std::ofstream(ruta) << "\x01 no es json";
  // A non-empty folder at the .ilegible name makes the move aside fail.
  fs::create_directories(ruta + ".ilegible/ocupado");
  testing::internal::CaptureStderr();
  auto f = Federacion::nueva(ruta);
  const std::string arranque = testing::internal::GetCapturedStderr();
  EXPECT_NE(arranque.find("[federacion] " + ruta + " no es un almacen legible ("), std::string::npos) << arranque;
  EXPECT_NE(arranque.find(") y no se pudo apartar: no se guardara encima hasta poder apartarlo\n"), std::string::npos)
      << arranque;
  // The store remembers that the file still has to be moved aside.
  EXPECT_TRUE(f->almacen.por_apartar());

  // Gives the table one record, so a save has something to write.
  apoyo::correr(f->absorber("n", {registro("203.0.113.1", "sondeo aislado", 1, {22}, {"n"})}, 100));
  testing::internal::CaptureStderr();
  // The save declines and prints nothing, because the startup message already said it, and it
  // leaves the file as it was.
  EXPECT_FALSE(apoyo::correr(f->guardar()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(marco::leer_fichero(ruta), "\x01 no es json");

  // Clearing the folder lets the next save move the file aside and then write the table.
  fs::remove_all(ruta + ".ilegible");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(apoyo::correr(f->guardar()));
  const std::string guardado = testing::internal::GetCapturedStderr();
  EXPECT_NE(guardado.find("): apartado en " + ruta + ".ilegible; la tabla empieza vacia\n"), std::string::npos)
      << guardado;
  // The old bytes now sit under .ilegible, and the store path holds a table with the absorbed
  // record.
  EXPECT_EQ(marco::leer_fichero(ruta + ".ilegible"), "\x01 no es json");
  auto tabla = leer_almacen(marco::leer_fichero(ruta).value_or(""));
  ASSERT_TRUE(tabla.ok());
  EXPECT_TRUE(tabla->contains("203.0.113.1"));
}

// ------------------------------------------------------------------------------------------
// Against the real binary.

class FederacionServicio : public ::testing::Test {
 protected:
  void SetUp() override {
    APOYO_SIN_FICHEROS_DE_SECRETO();
  }
};

TEST_F(FederacionServicio, PeerBatchesAndViews) {
  apoyo::Servicio s;
  const auto p = s.puerto();
  // Both views are empty before any batch.
  auto r = apoyo::get(p, "/federacion/amenazas");
  EXPECT_EQ(r.cuerpo,
            R"({"amenazas":[],"fuente":"sensores XDP/eBPF en los nodos de la red","nota":"'visto_en' indica en )"
            R"(cuantos nodos aparecio: mas nodos significa un escaneo mas amplio","total":0})");
  EXPECT_EQ(apoyo::get(p, "/federacion/estado").cuerpo,
            R"({"ips_unicas":0,"ips_vistas_en_varios_nodos":0,"nodos":[],"nodos_reportando":0,"por_que":"capturar )"
            R"(en todos los nodos y vender el conjunto: por donde peguen, se cobra","producto":"VivazaDevizo )"
            R"(federado","sondeos_totales":0,"valor_añadido":"una IP vista en varios nodos revela alcance del )"
            R"(ataque, no solo su existencia"})");

  // This batch names one address twice. The first copy is new and the second merges into it,
  // taking the higher insistent label and 4 + 1 probes.
  json a{{"nodo", "nodo-a"},
         {"amenazas", json::array({registro_json(registro("203.0.113.9", "sondeo aislado", 4, {22}, {})),
                                   registro_json(registro("203.0.113.9", "sondeo insistente", 1, {80}, {}))})}};
  r = apoyo::post_json(p, "/federacion/amenazas", a.dump());
  EXPECT_EQ(r.cuerpo, R"({"fusionadas":1,"nodo":"nodo-a","nuevas":1,"ok":true,"total_ips":1})");
  // An empty node name is accepted. The known address merges (5 + 2 probes, ports 22, 80 and 443,
  // last sighting 99) and the other address is new.
  json b{{"nodo", ""}, {"amenazas", json::array({registro_json(registro("203.0.113.9", "x", 2, {443, 22}, {}, 1, 99)),
                                                  registro_json(registro("198.51.100.4", "x", 1, {}, {}))})}};
  EXPECT_EQ(apoyo::post_json(p, "/federacion/amenazas", b.dump()).cuerpo,
            R"({"fusionadas":1,"nodo":"","nuevas":1,"ok":true,"total_ips":2})");

  // A bad record refuses the whole batch before anything changes.
  json malo = b;
  malo["amenazas"][1]["ttl"] = 300;
  // TTL 300 in the second record is answered with 422 and the frame's deserialize prefix. The
  // totals below show nothing of this batch was stored.
  r = apoyo::post_json(p, "/federacion/amenazas", malo.dump());
  EXPECT_EQ(r.estado, 422);
  EXPECT_EQ(r.cuerpo,
            "Failed to deserialize the JSON body into the target type: amenazas[1].ttl: invalid value: integer `300`, "
            "expected u8");

  const json t = apoyo::get(p, "/federacion/amenazas").json();
  EXPECT_EQ(t["total"], 2);
  const json& primero = t["amenazas"][0];
  EXPECT_EQ(primero["ip"], "203.0.113.9");
  EXPECT_EQ(primero["sondeos"], 7);
  EXPECT_EQ(primero["clasificacion"], "sondeo insistente");
  EXPECT_EQ(primero["puertos"], json::array({22, 80, 443}));
  // The empty node name is kept as a node of its own.
  EXPECT_EQ(primero["visto_en"], json::array({"nodo-a", ""}));
  EXPECT_EQ(primero["ultimo_visto"], 99);
  const json e = apoyo::get(p, "/federacion/estado").json();
  EXPECT_EQ(e["ips_unicas"], 2);
  EXPECT_EQ(e["ips_vistas_en_varios_nodos"], 1);
  // nodo-a and the empty name.
  EXPECT_EQ(e["nodos_reportando"], 2);
  // 7 + 1 probes.
  EXPECT_EQ(e["sondeos_totales"], 8);
  for (const auto& n : e["nodos"]) {
    EXPECT_EQ(n["activo"], true);
    // Both nodes reported within the last few seconds.
    EXPECT_LE(n["hace_segundos"].get<std::int64_t>(), 5);
  }
}

// A peer's record with repeated ports and flag bytes is stored with each once, in first-seen order.
TEST_F(FederacionServicio, RepeatsInAPeerRecordGoOnArrival) {
  apoyo::Servicio s;
  const auto p = s.puerto();
  // After intake, neither ports nor flags repeat, and the first-seen order is kept.
  json a = registro_json(registro("203.0.113.7", "x", 1, {443, 22, 443, 22, 8080}, {}));
  a["flags_tcp"] = {18, 2, 18, 18};
  auto r = apoyo::post_json(p, "/federacion/amenazas", json{{"nodo", "n"}, {"amenazas", {a}}}.dump());
  EXPECT_EQ(r.cuerpo, R"({"fusionadas":0,"nodo":"n","nuevas":1,"ok":true,"total_ips":1})");
  const json t = apoyo::get(p, "/federacion/amenazas").json();
  EXPECT_EQ(t["amenazas"][0]["puertos"], json::array({443, 22, 8080}));
  EXPECT_EQ(t["amenazas"][0]["flags_tcp"], json::array({18, 2}));
}

TEST_F(FederacionServicio, AnUnreadableStoreIsSetAsideNotOverwritten) {
  apoyo::DirTemporal dir;
  const fs::path ruta = dir / "federacion.json";
  {  // one malformed record: nothing of the file is loaded
    json almacen = json::object();
    almacen["1.1.1.1"] = registro_json(registro("1.1.1.1", "x", 1, {}, {}));
    almacen["2.2.2.2"] = registro_json(registro("2.2.2.2", "x", 1, {}, {}));
    // Removing ttl from one record makes the whole file unreadable.
    almacen["2.2.2.2"].erase("ttl");
    std::ofstream(ruta) << almacen.dump();
  }
  const std::string original = *marco::leer_fichero(ruta.string());
  {
    // Starts the service with the store path in its environment.
    apoyo::Servicio s(apoyo::Entorno{{"RUTA_FEDERACION", ruta.string()}});
    EXPECT_EQ(apoyo::get(s.puerto(), "/federacion/amenazas").json()["total"], 0);
    // The message names the file, the reader's error with its record key, and where the file went.
    EXPECT_TRUE(s.proceso().esperar_error("[federacion] " + ruta.string() + " no es un almacen legible (2.2.2.2: " +
                                              "missing field `ttl`): apartado en " + ruta.string() +
                                              ".ilegible; la tabla empieza vacia",
                                          5s))
        << s.proceso().errores();
  }
  // The file was moved, not copied: the path no longer exists, and .ilegible holds the original
  // bytes.
  EXPECT_FALSE(fs::exists(ruta));
  EXPECT_EQ(marco::leer_fichero(ruta.string() + ".ilegible"), original);

  // Not JSON at all, over an older set-aside file; a missing file says nothing.
  std::ofstream(ruta) << "\x01 no es json";
  {
    apoyo::Servicio s(apoyo::Entorno{{"RUTA_FEDERACION", ruta.string()}});
    // The new unreadable file replaces the older .ilegible one.
    EXPECT_TRUE(s.proceso().esperar_error(".ilegible; la tabla empieza vacia", 5s));
  }
  EXPECT_EQ(marco::leer_fichero(ruta.string() + ".ilegible"), "\x01 no es json");
  {
    // The previous run moved the file away, so this start finds no file at the path.
    apoyo::Servicio s(apoyo::Entorno{{"RUTA_FEDERACION", ruta.string()}});
    EXPECT_EQ(apoyo::get(s.puerto(), "/federacion/amenazas").json()["total"], 0);
    EXPECT_EQ(s.proceso().errores().find("[federacion]"), std::string::npos);
  }
}

// Watches a folder for files created or renamed into it.
class Vigia {
 public:
  // The inotify descriptor is opened close-on-exec, so child processes do not inherit it. The
  // watch reports names created in, or moved into, the folder.
  explicit Vigia(const fs::path& dir) : fd_(inotify_init1(IN_CLOEXEC)) {
    inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~Vigia() { ::close(fd_); }
  // Waits for `nombre` to be created (or renamed into the folder when `movido`). Events read
  // while waiting for one are kept for the next wait: a save can create and rename in one read.
  bool esperar(const std::string& nombre, bool movido, std::chrono::milliseconds limite) {
    const auto fin = std::chrono::steady_clock::now() + limite;
    for (;;) {
      // Checks events already read, including ones kept from earlier waits, before waiting for
      // more.
      for (const auto& [n, m] : vistos_)
        if (n == nombre && m == movido) return true;
      const auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
      if (queda.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // Gives up when the poll times out or fails.
      if (::poll(&p, 1, static_cast<int>(queda.count())) <= 0) return false;
      // Aligned for inotify_event, so the casts below read whole records.
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t i = 0; i < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + i);
        // Each record is a header followed by len bytes of NUL-padded name. Records with no name
        // are skipped, and the string stops at the first NUL.
        if (e->len) vistos_.emplace_back(e->name, (e->mask & IN_MOVED_TO) != 0);
        // Steps to the next record in the same read.
        i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
  // Never cleared, so a later wait for a name already seen returns at once.
  std::vector<std::pair<std::string, bool>> vistos_;
};

// The service's bridge and save loops over the store file at argumentos[0] (node argumentos[1]),
// on a manual clock moved at once to the first save, 60 s after start; the registry holds one
// sensor event, so the save writes a table one record larger. Waits to be killed.
APOYO_HIJO(guardar_federacion) {
  auto registro = std::make_shared<amenazas::RegistroAmenazas>();
  amenazas::LoteXdp lote;
  lote.anadir(5, "203.0.113.250", 22, 2, 64);
  // The registry holds one sensor event for an address outside the old table, so a save after the
  // bridge's pass holds exactly one more record.
  apoyo::correr(registro->aplicar(std::move(lote)));
  auto f = Federacion::nueva(argumentos.at(0));
  auto malla = std::make_shared<malla::Malla>();
  // On the manual clock, time moves only through avanzar, so the save happens only when this child
  // moves the clock.
  auto reloj = std::make_shared<marco::RelojManual>(marco::ahora_unix());
  marco::Runtime runtime(1);
  runtime.arrancar();
  marco::lanzar(runtime, bucle_guardado(f, reloj));
  marco::lanzar(runtime, puente::bucle(argumentos.at(1), registro, f, malla, reloj));
  // Waits until both loops sleep on the clock, so the advance wakes them both. A child that never
  // gets there returns 2.
  if (!reloj->esperar_durmientes(2)) return 2;
  reloj->avanzar(30s);  // the bridge's first pass
  if (!reloj->esperar_durmientes(2)) return 2;
  std::cout << "listo" << std::endl;
  reloj->avanzar(30s);  // the first save
  // The parent kills the child during or after the save. A child still alive after this sleep
  // returns 3.
  std::this_thread::sleep_for(60s);
  return 3;
}

// SIGKILL at many moments of the first save (60 s after start) while the bridge has grown a big
// table: the store file is always the old whole or the new whole, never a torn one; and a
// service started on the new file serves the table it holds. The saves run the service's loops
// on a manual clock, each in a child process of this binary.
TEST_F(FederacionServicio, KillingDuringSavesLeavesTheOldFileOrTheNew) {
  Tabla viejo;
  // 40000 records make the store large, so the write lasts long enough for the timed kills to land
  // inside it.
  for (int i = 0; i < 40000; ++i) {
    const std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
                           std::to_string(i % 256);
    viejo.emplace(ip, registro(ip, "sondeo aislado", 1 + i % 9, {22, 80, 443}, {"otro-nodo"}, i, i + 100));
  }
  const std::string texto_viejo = escribir_almacen(viejo);
  // Microseconds after the temporary file appears; -1: after the rename.
  const std::vector<int> retrasos = {0, 500, 2000, 5000, 10000, 20000, 40000, 80000, -1};
  std::vector<std::unique_ptr<apoyo::DirTemporal>> dirs;
  std::vector<std::unique_ptr<apoyo::Proceso>> servicios;
  std::vector<std::unique_ptr<Vigia>> vigias;
  // Each child gets its own folder, the old store text, and a watcher set up before the child
  // starts, so the temporary file's creation cannot be missed.
  for (std::size_t i = 0; i < retrasos.size(); ++i) {
    dirs.push_back(std::make_unique<apoyo::DirTemporal>());
    const fs::path ruta = *dirs.back() / "federacion.json";
    std::ofstream(ruta) << texto_viejo;
    vigias.push_back(std::make_unique<Vigia>(dirs.back()->ruta()));
    servicios.push_back(apoyo::hijo("guardar_federacion", {ruta.string(), "nodo-prueba"}));
  }
  std::vector<std::thread> hilos;
  std::atomic<int> en_guardado{0};
  for (std::size_t i = 0; i < retrasos.size(); ++i) {
    hilos.emplace_back([&, i] {
      // If the temporary file never appears, the thread returns without killing, and the child's
      // later end fails the assertion below.
      if (!vigias[i]->esperar("federacion.json.tmp", false, 30s)) return;
      if (retrasos[i] >= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(retrasos[i]));
        // A kill counts as mid-write only when the temporary file still exists just before it.
        if (fs::exists(*dirs[i] / "federacion.json.tmp")) ++en_guardado;
      } else {
        // The -1 case waits for the rename onto the store name, so that child dies after the save.
        vigias[i]->esperar("federacion.json", true, 30s);
      }
      ::kill(servicios[i]->pid(), SIGKILL);
    });
  }
  for (auto& h : hilos) h.join();

  int viejos = 0, nuevos = 0;
  for (std::size_t i = 0; i < retrasos.size(); ++i) {
    ASSERT_TRUE(servicios[i]->esperar_fin(10s)) << "service " << i << " was not killed by a save";
    const auto texto = marco::leer_fichero((*dirs[i] / "federacion.json").string());
    ASSERT_TRUE(texto) << i;
    // The exact old bytes mean the kill came before the rename.
    if (*texto == texto_viejo) {
      ++viejos;
      continue;
    }
    auto tabla = leer_almacen(*texto);
    // Any other content must parse as a whole table.
    ASSERT_TRUE(tabla.ok()) << "torn store after a kill " << retrasos[i] << " us into the save: " << tabla.error();
    // The new table is the old one plus the sensor's address, named by the child's node.
    EXPECT_EQ(tabla->size(), viejo.size() + 1);
    ASSERT_TRUE(tabla->contains("203.0.113.250"));
    EXPECT_EQ(tabla->at("203.0.113.250").visto_en, (std::vector<std::string>{"nodo-prueba"}));
    ++nuevos;
  }
  // Across the delays, both outcomes must occur.
  EXPECT_GE(viejos, 1);
  EXPECT_GE(nuevos, 1);
  EXPECT_GE(en_guardado.load(), 1);  // at least one kill landed while the new file was being written
  std::cout << "old files: " << viejos << ", new files: " << nuevos << ", kills during the write: " << en_guardado
            << "\n";

  // A restart on the saved file serves its table.
  const fs::path guardado = *dirs.back() / "federacion.json";
  // The last folder is the after-rename case, so it holds the new file.
  apoyo::Servicio otra(apoyo::Entorno{{"RUTA_FEDERACION", guardado.string()}});
  const json t = apoyo::get(otra.puerto(), "/federacion/amenazas").json();
  EXPECT_EQ(t["total"], viejo.size() + 1);
  const json e = apoyo::get(otra.puerto(), "/federacion/estado").json();
  EXPECT_EQ(e["nodos_reportando"], 0);  // nodes are not kept
  EXPECT_EQ(e["ips_unicas"], viejo.size() + 1);
}

}  // namespace
}  // namespace federacion
