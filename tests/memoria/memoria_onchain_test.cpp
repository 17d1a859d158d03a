/*
 * Checks the memory file format, release of sealed decisions by chain height, the seal summary,
 * loading and saving the file, and one chain-height query against a fake node. leer_memoria and
 * escribir_memoria are tested as a strict pair: reading refuses the whole file on any bad record,
 * and writing uses a fixed member order and reads back equal. vista_publica, vista_reciente and
 * resumir all split one Memoria at corte(height). That cut is 500 at height 1500, and height 0 is
 * public even before the chain reaches 1000 blocks. cargar decides whether a later guardar may
 * overwrite the file.
 */
#include "memoria/memoria_onchain.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "apoyo/correr.hpp"
#include "apoyo/servicio.hpp"
#include "apoyo/servidor_falso.hpp"
#include "marco/fichero.hpp"
#include "marco/hash.hpp"
#include "memoria/formato_memoria.hpp"

namespace memoria_onchain {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Builds a record whose momento and observacion are derived from the height; for example
// decision(8, "h8") gets momento 1700000008 and observacion "obs 8", as the exact writer output
// below expects.
DecisionSellada decision(std::uint64_t altura, std::string hash, std::optional<std::string> herramienta = std::nullopt) {
  DecisionSellada d;
  d.altura = altura;
  d.momento = 1'700'000'000 + static_cast<std::int64_t>(altura);
  d.observacion = "obs " + std::to_string(altura);
  d.herramienta = std::move(herramienta);
  d.razon = "razon";
  d.hash = std::move(hash);
  return d;
}

using apoyo::correr;

// ------------------------------------------------------------------------------------------
// The file format.

TEST(FormatoMemoria, ReadsMembersInAnyOrderAndSkipsUnknownOnes) {
  // Covers member order, unknown members at any depth (including one named hash inside extra),
  // null optionals, the full unsigned range of altura, the signed extremes of momento, and
  // whitespace between records.
  const auto d = leer_memoria(
      R"([{"txid":null,"extra":{"a":[1,{"hash":5}],"b":"x"},"hash":"h1","ejecutada":true,"razon":"r","observacion":"o","momento":-5,"altura":18446744073709551615},)"
      "\n"
      R"( {"altura":0,"momento":1,"observacion":"x\u00f1\"","herramienta":"bloquear_barridos","razon":"y","ejecutada":false,"hash":"h2","txid":"t2","otro":1.5},)"
      R"({"altura":7,"momento":9223372036854775807,"observacion":"","razon":"","ejecutada":false,"hash":""}])");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 3u);
  EXPECT_EQ((*d)[0].altura, UINT64_MAX);
  EXPECT_EQ((*d)[0].momento, -5);
  EXPECT_EQ((*d)[0].observacion, "o");
  EXPECT_EQ((*d)[0].herramienta, std::nullopt);
  EXPECT_EQ((*d)[0].razon, "r");
  EXPECT_TRUE((*d)[0].ejecutada);
  EXPECT_EQ((*d)[0].hash, "h1");
  // A JSON null txid reads the same as a missing one in the third record.
  EXPECT_EQ((*d)[0].txid, std::nullopt);
  EXPECT_EQ((*d)[1].observacion, "xñ\"");
  EXPECT_EQ((*d)[1].herramienta, "bloquear_barridos");
  EXPECT_EQ((*d)[1].txid, "t2");
  EXPECT_EQ((*d)[2].momento, INT64_MAX);
  EXPECT_EQ((*d)[2].txid, std::nullopt);  // missing
  // An empty array with surrounding whitespace is a valid, empty memory rather than a failure.
  EXPECT_EQ(leer_memoria(" [ ] \n")->size(), 0u);
}

TEST(FormatoMemoria, OneBadRecordRefusesTheWholeFile) {
  // Every required member with a valid value; the last cases wrap it in broken arrays, so only the
  // array syntax is at fault there.
  const std::string bueno = R"({"altura":1,"momento":2,"observacion":"o","razon":"r","ejecutada":false,"hash":"h"})";
  // Supplies observacion, razon and ejecutada, so each case varies only altura, momento, hash and
  // the optional members.
  auto con = [](const std::string& miembros) {
    return "[{" + miembros + R"(,"observacion":"o","razon":"r","ejecutada":false})" + "]";
  };
  // Each case must make leer_memoria return no value. That covers the wrong top-level shape,
  // non-object records, a missing or null hash, and altura outside the unsigned 64-bit range or
  // not a plain integer. It also covers momento past INT64_MAX or written as 2.0, wrong types, a
  // repeated member, truncated or trailing text, bytes that are not valid UTF-8, and comments.
  const std::string casos[] = {
      "",
      "{}",
      "null",
      "[1]",
      "[[1,2,\"o\",null,\"r\",false,\"h\",null]]",  // a record is an object
      "[{}]",
      "[" + bueno + ",{\"altura\":1}]",                 // all or nothing
      con(R"("altura":1,"momento":2)"),                // no hash
      con(R"("altura":1,"momento":2,"hash":null)"),
      con(R"("altura":-1,"momento":2,"hash":"h")"),
      con(R"("altura":1.5,"momento":2,"hash":"h")"),
      con(R"("altura":1e3,"momento":2,"hash":"h")"),
      con(R"("altura":"12","momento":2,"hash":"h")"),
      con(R"("altura":18446744073709551616,"momento":2,"hash":"h")"),
      con(R"("altura":1,"momento":9223372036854775808,"hash":"h")"),
      con(R"("altura":1,"momento":2.0,"hash":"h")"),
      con(R"("altura":1,"momento":2,"hash":"h","herramienta":5)"),
      con(R"("altura":1,"momento":2,"hash":"h","txid":["t"])"),
      con(R"("altura":1,"momento":2,"hash":"h","hash":"g")"),  // twice
      R"([{"altura":1,"momento":2,"observacion":"o","razon":"r","ejecutada":"false","hash":"h"}])",
      "[" + bueno,
      "[" + bueno + "] x",
      "[" + bueno + "],",
      "[" + bueno + ",]",
      "[{\"altura\":1,\"momento\":2,\"observacion\":\"\xff\",\"razon\":\"r\",\"ejecutada\":false,\"hash\":\"h\"}]",
      "[{\"otro\":\"\xc3\x28\",\"altura\":1,\"momento\":2,\"observacion\":\"o\",\"razon\":\"r\",\"ejecutada\":false,\"hash\":\"h\"}]",
      "[" + bueno + "] // comentario",
  };
  // The good record alone must pass, so each failure below comes from what its case changes.
  ASSERT_TRUE(leer_memoria("[" + bueno + "]"));
  for (const auto& texto : casos) EXPECT_FALSE(leer_memoria(texto)) << texto;
}

TEST(FormatoMemoria, WritesDeclaredOrderWithNullsAndReadsItBack) {
  Decisiones d = {decision(7, "h7"), decision(8, "h8", "alertar_workers_caidos")};
  d[0].momento = -1;
  d[0].observacion = "a\"b\\c\n\x01ñ";
  d[0].ejecutada = true;
  d[1].txid = "t8";
  const std::string texto = escribir_memoria(d);
  // Members come out as altura, momento, observacion, herramienta, razon, ejecutada, hash, txid
  // with no whitespace, and absent optionals are written as null.
  EXPECT_EQ(texto,
            R"([{"altura":7,"momento":-1,"observacion":"a\"b\\c\n\u0001ñ","herramienta":null,"razon":"razon","ejecutada":true,"hash":"h7","txid":null},)"
            R"({"altura":8,"momento":1700000008,"observacion":"obs 8","herramienta":"alertar_workers_caidos","razon":"razon","ejecutada":false,"hash":"h8","txid":"t8"}])");
  // Writing then reading must give back equal records, so both functions agree on every member.
  EXPECT_EQ(leer_memoria(texto), d);
  // An empty list is written as [] and not as null.
  EXPECT_EQ(escribir_memoria({}), "[]");
}

// ------------------------------------------------------------------------------------------
// Release by height and the two views.

std::vector<std::uint64_t> alturas(const nlohmann::ordered_json& historial) {
  // Collects heights in reply order, so a comparison checks both which records a view holds and
  // their order.
  std::vector<std::uint64_t> v;
  for (const auto& r : historial) v.push_back(r["altura"].get<std::uint64_t>());
  return v;
}

TEST(MemoriaOnChain, ReleaseByHeight) {
  // The list is not sorted by height; 1 comes last, so replies follow list order reversed, not
  // height order.
  const Decisiones d = {decision(0, "a"), decision(4000, "b"), decision(4001, "c"), decision(1, "d")};
  struct Caso {
    std::uint64_t altura;
    std::vector<std::uint64_t> publicas, recientes;  // last first
  };
  // Traced: at 1000 the cut is 0 and only height 0 is public, and at 1001 height 1 passes. At 5000
  // the cut of 4000 releases 4000 but keeps 4001 recent, and at 5001 all are public. Each record
  // sits in exactly one view at every height.
  const Caso casos[] = {
      {0, {0}, {1, 4001, 4000}},        // no height yet: only height 0 is public
      {1000, {0}, {1, 4001, 4000}},
      {1001, {1, 0}, {4001, 4000}},
      {5000, {1, 4000, 0}, {4001}},
      {5001, {1, 4001, 4000, 0}, {}},
  };
  for (const auto& c : casos) {
    const auto p = vista_publica(Memoria(d), c.altura);
    const auto r = vista_reciente(Memoria(d), c.altura);
    EXPECT_EQ(alturas(p["historial"]), c.publicas) << c.altura;
    EXPECT_EQ(alturas(r["historial"]), c.recientes) << c.altura;
    // decisiones equals the history length here because fewer than 50 records are involved.
    EXPECT_EQ(p["decisiones"], c.publicas.size());
    EXPECT_EQ(r["decisiones"], c.recientes.size());
    EXPECT_EQ(p["liberadas_hasta_altura"], corte(c.altura));
    EXPECT_EQ(p["altura_cadena"], c.altura);
    EXPECT_EQ(r["altura_cadena"], c.altura);
  }
}

TEST(MemoriaOnChain, FiftyRecordWindowLastFirst) {
  Decisiones d;
  for (std::uint64_t i = 0; i < 120; ++i) {
    // Every third record (0, 3, ..., 117) gets a herramienta, 40 in all.
    d.push_back(decision(i, std::to_string(i) + "h", i % 3 == 0 ? std::optional<std::string>("t") : std::nullopt));
    // These land after records 0, 40 and 80, as heights 9000, 9040 and 9080.
    if (i % 40 == 0) d.push_back(decision(9000 + i, "r"));  // recent ones in between
  }
  // At 1120 the cut is 120, so all of 0..119 are public and the 9000s stay recent.
  const auto p = vista_publica(Memoria(d), 1120);
  // decisiones counts every released record even though historial holds only 50.
  EXPECT_EQ(p["decisiones"], 120);
  EXPECT_EQ(p["con_accion_propuesta"], 40);
  ASSERT_EQ(p["historial"].size(), 50u);
  // Last first: the window starts at 119 and ends 49 places later at 70, skipping the recent
  // records placed between them.
  EXPECT_EQ(p["historial"][0]["altura"], 119);
  EXPECT_EQ(p["historial"][49]["altura"], 70);
  const auto r = vista_reciente(Memoria(d), 1120);
  EXPECT_EQ(alturas(r["historial"]), (std::vector<std::uint64_t>{9080, 9040, 9000}));
}

TEST(MemoriaOnChain, RepliesAreExact) {
  Decisiones d = {decision(10, "aa", "revisar_flujo"), decision(2000, "bb")};
  d[0].txid = "tx";
  d[0].ejecutada = true;
  // At 1500 the cut is 500, so height 10 is public and 2000 is still recent; con_accion_propuesta
  // counts the one public record with a herramienta.
  EXPECT_EQ(vista_publica(Memoria(d), 1500).dump(),
            R"({"altura_cadena":1500,"con_accion_propuesta":1,"decisiones":1,"gratis":true,)"
            R"("historial":[{"altura":10,"ejecutada":true,"herramienta":"revisar_flujo","hash":"aa","momento":1700000010,"observacion":"obs 10","razon":"razon","txid":"tx"}],)"
            R"("liberadas_hasta_altura":500,"por_que":"el historial se audita gratis. Lo reciente se retiene para no exponer a la operadora en tiempo real: quien sabe donde mira Mirel sabe donde golpear",)"
            R"("producto":"Memoria publica de Mirel","retardo_bloques":1000,)"
            R"("verificacion":"cada decision lleva su SHA-256; el mismo hash esta escrito en un OP_RETURN de la cadena, asi que el texto no se puede reescribir despues"})");
  // The recent view carries no cut and no count of proposed actions, only the window and the free
  // public path.
  EXPECT_EQ(vista_reciente(Memoria(d), 1500).dump(),
            R"({"altura_cadena":1500,"auditable":"el historial completo y gratuito esta en /mirel/memoria","decisiones":1,)"
            R"("historial":[{"altura":2000,"ejecutada":false,"herramienta":null,"hash":"bb","momento":1700002000,"observacion":"obs 2000","razon":"razon","txid":null}],)"
            R"("nota":"estas decisiones pasan a la memoria publica gratuita al superar los 1000 bloques",)"
            R"("producto":"Decisiones recientes de Mirel","ventana":"ultimos 1000 bloques"})");
}

// ------------------------------------------------------------------------------------------
// The seal summary.

TEST(ResumenSellado, RootOverTheTagAndTheHashesInOrder) {
  // The root is the SHA-256 hex of the tag mirel-sello1 followed by each record's hash in list
  // order with nothing between; an empty list hashes the tag alone.
  EXPECT_EQ(raiz_sellada({}), marco::sha256_hex("mirel-sello1"));
  const Decisiones d = {decision(0, "aa"), decision(5000, "bb"), decision(3, "cc")};
  EXPECT_EQ(raiz_sellada(d), marco::sha256_hex("mirel-sello1aabbcc"));
  // Changing one hash or swapping two records changes the root, so it binds both content and
  // order.
  Decisiones cambiada = d;
  cambiada[1].hash = "bc";
  EXPECT_NE(raiz_sellada(cambiada), raiz_sellada(d));
  Decisiones cruzada = d;
  std::swap(cruzada[0], cruzada[2]);
  EXPECT_NE(raiz_sellada(cruzada), raiz_sellada(d));

  // The released and protected counts use the same cut as the views.
  const ResumenSellado cero = resumir(Memoria(d), 0);
  EXPECT_EQ(cero.liberadas, 1u);  // only height 0
  EXPECT_EQ(cero.protegidas, 2u);
  const ResumenSellado alto = resumir(Memoria(d), 6000);
  EXPECT_EQ(alto.liberadas, 3u);
  EXPECT_EQ(alto.protegidas, 0u);
  EXPECT_EQ(alto.altura, 6000u);
  EXPECT_EQ(alto.raiz, cero.raiz);  // the root does not depend on the height
}

// ------------------------------------------------------------------------------------------
// Loading from the file and writing back.

TEST(CargaMemoria, MissingFolderUnreadableAndValid) {
  apoyo::DirTemporal dir;
  const std::string ruta = dir / "memoria.json";

  Carga c = cargar(ruta);  // missing: nothing to keep
  EXPECT_TRUE(c.decisiones.empty());
  EXPECT_TRUE(c.guardable);
  EXPECT_FALSE(fs::exists(ruta + ".ilegible"));

  const std::string valido = escribir_memoria({decision(3, "h")});
  ASSERT_TRUE(marco::escribir_atomico(ruta, valido));
  c = cargar(ruta);
  EXPECT_EQ(c.decisiones, Decisiones{decision(3, "h")});
  // A valid file is loaded without being rewritten or moved.
  EXPECT_EQ(marco::leer_fichero(ruta), valido);

  // Unreadable twice: the second replaces the first one kept aside.
  for (const std::string malo : {"[{\"altura\":1}]", "[\xff]"}) {
    // Each bad text must leave an empty, saveable memory, with the original moved byte for byte to
    // .ilegible and the path itself gone.
    ASSERT_TRUE(marco::escribir_atomico(ruta, malo));
    c = cargar(ruta);
    EXPECT_TRUE(c.decisiones.empty());
    EXPECT_TRUE(c.guardable);
    EXPECT_FALSE(fs::exists(ruta));
    EXPECT_EQ(marco::leer_fichero(ruta + ".ilegible"), malo);
  }

  // A folder in the file's place is left alone.
  const std::string carpeta = dir / "carpeta";
  fs::create_directory(carpeta);
  // A directory yields an empty, saveable memory and is neither removed nor moved.
  c = cargar(carpeta);
  EXPECT_TRUE(c.guardable);
  EXPECT_TRUE(fs::is_directory(carpeta));
  EXPECT_FALSE(fs::exists(carpeta + ".ilegible"));
}

TEST(CargaMemoria, AnUnreadableFileThatCannotBeMovedIsNeverOverwritten) {
  apoyo::DirTemporal dir;
  const std::string ruta = dir / "memoria.json";
  ASSERT_TRUE(marco::escribir_atomico(ruta, "[{\"hash\":\"h\"}]"));
  fs::create_directories(ruta + ".ilegible/ocupado");  // the move aside fails
  // When the move fails, cargar reports guardable false; passed into MemoriaOnChain, that flag
  // makes guardar return false and leave the unreadable file as it was.
  Carga c = cargar(ruta);
  EXPECT_FALSE(c.guardable);
  MemoriaOnChain m(ruta, std::move(c.decisiones), c.guardable);
  EXPECT_FALSE(correr(m.guardar()));
  EXPECT_EQ(marco::leer_fichero(ruta), "[{\"hash\":\"h\"}]");
}

TEST(CargaMemoria, SaveWritesTheWholeListAtomically) {
  apoyo::DirTemporal dir;
  const std::string ruta = dir / "memoria.json";
  const Decisiones d = {decision(1, "a"), decision(2, "b", "x")};
  // With the flag omitted the memory can save; guardar writes exactly escribir_memoria of the list
  // and leaves no .tmp twin behind.
  MemoriaOnChain m(ruta, d);
  ASSERT_TRUE(correr(m.guardar()));
  EXPECT_EQ(marco::leer_fichero(ruta), escribir_memoria(d));
  EXPECT_FALSE(fs::exists(ruta + ".tmp"));
  // Saving an empty memory overwrites the earlier file with [].
  MemoriaOnChain vacia(ruta, {});
  ASSERT_TRUE(correr(vacia.guardar()));
  EXPECT_EQ(marco::leer_fichero(ruta), "[]");
  // A missing parent folder makes guardar return false instead of creating it.
  MemoriaOnChain sin_carpeta((dir / "no/existe.json").string(), d);
  EXPECT_FALSE(correr(sin_carpeta.guardar()));
}

// ------------------------------------------------------------------------------------------
// One query of the chain height loop against a local node.

TEST(AlturaCadena, OnlyANonNegativeIntegerResultMovesTheHeight) {
  struct Caso {
    int estado;
    std::string cuerpo;
    std::uint64_t esperada;  // starting from 42
  };
  // Only a plain JSON integer from 0 to UINT64_MAX in result replaces the starting 42. A negative,
  // string, fractional, 12.0, null or missing result, a top-level array, or text that is not JSON
  // all leave it unchanged.
  const Caso casos[] = {
      {200, R"({"result":120,"error":null,"id":"altura"})", 120},
      {500, R"({"result":7})", 7},  // the status is not read
      {200, R"({"result":0})", 0},
      {200, R"({"result":18446744073709551615})", UINT64_MAX},
      {200, R"({"result":-5})", 42},
      {200, R"({"result":"12"})", 42},
      {200, R"({"result":12.5})", 42},
      {200, R"({"result":12.0})", 42},
      {200, R"({"result":null})", 42},
      {200, R"({"error":{"code":-28}})", 42},
      {200, "[120]", 42},
      {200, "no es json", 42},
  };
  for (const auto& c : casos) {
    apoyo::ServidorFalso nodo([&c](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{c.estado, c.cuerpo}; });
    // An empty path is enough because this test never saves.
    MemoriaOnChain m("", {});
    // Setting the height first makes a failed query visible as an unchanged 42.
    correr(m.set_altura(42));
    correr(actualizar_altura(m, nodo.url()));
    EXPECT_EQ(correr(m.leer_altura()), c.esperada) << c.cuerpo;
    const auto pedidas = nodo.recibidas();
    ASSERT_EQ(pedidas.size(), 1u);
    EXPECT_EQ(pedidas[0].metodo, "POST");
    EXPECT_EQ(pedidas[0].objetivo, "/");
    EXPECT_EQ(pedidas[0].cabeceras.at("content-type"), "application/json");
    // The query is a JSON-RPC 1.0 getblockcount with id altura, POSTed to / with a JSON content
    // type.
    EXPECT_EQ(json::parse(pedidas[0].cuerpo),
              json::parse(R"({"id":"altura","jsonrpc":"1.0","method":"getblockcount","params":[]})"));
  }
}

TEST(AlturaCadena, ASilentNodeCostsAtMostTheTimeLimit) {
  // The node holds its reply for 30 s, longer than the query's time limit.
  apoyo::ServidorFalso nodo([](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{200, R"({"result":9})", "application/json", 30s}; });
  MemoriaOnChain m("", {});
  correr(m.set_altura(42));
  const auto inicio = std::chrono::steady_clock::now();
  correr(actualizar_altura(m, nodo.url()));
  // The call must give up within 15 s and keep the old height, even though the late reply would
  // have set 9.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 15s);
  EXPECT_EQ(correr(m.leer_altura()), 42u);
  correr(actualizar_altura(m, "http://127.0.0.1:9"));  // nobody listens
  // A refused connection also leaves the height as it was.
  EXPECT_EQ(correr(m.leer_altura()), 42u);
}

}  // namespace
}  // namespace memoria_onchain
