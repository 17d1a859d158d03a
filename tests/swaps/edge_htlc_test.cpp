/*
 * Tests the reading of swap offers, the hash checks, preimage hashing and the in-memory `Tablero`,
 * then the same behaviour over HTTP on the running service. The unit tests call `leer_swap`,
 * `es_hash_hex`, `hash_de_preimagen`, `guardar`, `reclamar_en` and `listar_texto` directly. The
 * service tests post offers to /edge/htlc/proponer and claims to /edge/htlc/reclamar, then read
 * /edge/htlc back. A claim carries only a preimage and finds its offer through the preimage's
 * hash, so each offer must be proposed before it is claimed. The fixture runs
 * `APOYO_SIN_FICHEROS_DE_SECRETO` before each service test.
 */
#include "swaps/edge_htlc.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "marco/hash.hpp"
#include "marco/json.hpp"

namespace edge_htlc {
namespace {

using nlohmann::json;

// `leer_swap` takes both the root value and the whole parsed document. `EXPECT_TRUE` is used
// because gtest's `ASSERT_*` macros only work in functions returning void.
marco::Resultado<Swap> leer(const std::string& texto) {
  auto d = marco::json::parsear(texto);
  EXPECT_TRUE(d.ok()) << texto;
  return leer_swap(d->valor, *d);
}

// 64 lowercase hex characters, the shape `es_hash_hex` accepts for a SHA-256 digest.
const std::string kHash(64, 'a');

// Each row pairs an input with the exact error text. Field errors are prefixed with the field
// name, while missing, duplicate, wrong-length and top-level type errors are not.
TEST(Swap, ReadingFaults) {
  const std::pair<std::string, std::string> casos[] = {
      {R"({"hash":"h","cadena_origen":"K","cadena_destino":"B","cantidad_origen":1,"cantidad_destino":2,"expira_bloque":9})",
       "missing field `estado`"},
      {R"({"hash":"h","hash":"h","cadena_origen":"K","cadena_destino":"B","cantidad_origen":1,"cantidad_destino":2,"expira_bloque":9,"estado":""})",
       "duplicate field `hash`"},
      {R"({"hash":"h","cadena_origen":"K","cadena_destino":"B","cantidad_origen":"1","cantidad_destino":2,"expira_bloque":9,"estado":""})",
       "cantidad_origen: invalid type: string \"1\", expected f64"},
      {R"({"hash":"h","cadena_origen":"K","cadena_destino":"B","cantidad_origen":1,"cantidad_destino":2,"expira_bloque":-1,"estado":""})",
       "expira_bloque: invalid value: integer `-1`, expected u64"},
      {R"({"hash":"h","cadena_origen":"K","cadena_destino":"B","cantidad_origen":1,"cantidad_destino":2,"expira_bloque":1.5,"estado":""})",
       "expira_bloque: invalid type: floating point `1.5`, expected u64"},
      {R"({"hash":7,"cadena_origen":"K","cadena_destino":"B","cantidad_origen":1,"cantidad_destino":2,"expira_bloque":1,"estado":""})",
       "hash: invalid type: integer `7`, expected a string"},
      {R"(["h","K","B",1,2,3])", "invalid length 6, expected struct Swap with 9 elements"},
      {R"("h")", "invalid type: string \"h\", expected struct Swap"},
  };
  for (const auto& [texto, fallo] : casos) {
    auto s = leer(texto);
    ASSERT_FALSE(s.ok()) << texto;
    EXPECT_EQ(s.error(), fallo) << texto;
  }
}

// Unknown fields such as "otra" are ignored. A null preimagen reads as absent, and a missing
// `creado_en` becomes 0.
TEST(Swap, ReadsObjectsAndArrays) {
  auto s = leer(R"({"preimagen":null,"hash":"h","cadena_origen":"K","cadena_destino":"B","cantidad_origen":1,)"
                R"("cantidad_destino":2.5,"expira_bloque":9,"estado":"x","otra":[1]})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->cantidad_destino, 2.5);
  EXPECT_EQ(s->creado_en, 0);
  EXPECT_FALSE(s->preimagen);
  // The array form is positional: hash, origin, destination, both amounts, expiry block, state,
  // `creado_en`, preimagen.
  s = leer(R"(["h","K","B",1,2,3,"x",-4,"p"])");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->expira_bloque, 3u);
  EXPECT_EQ(s->creado_en, -4);
  EXPECT_EQ(s->preimagen, "p");
}

// The hash must be exactly 64 characters from 0-9, a-f and A-F. Length 63 or 65, a non-hex letter,
// or an empty string all fail.
TEST(Swap, HashShape) {
  EXPECT_TRUE(es_hash_hex(kHash));
  EXPECT_TRUE(es_hash_hex("0123456789ABCDEFabcdef" + std::string(42, '0')));
  EXPECT_FALSE(es_hash_hex(std::string(63, 'a')));
  EXPECT_FALSE(es_hash_hex(std::string(65, 'a')));
  EXPECT_FALSE(es_hash_hex(std::string(63, 'a') + "g"));
  EXPECT_FALSE(es_hash_hex(""));
}

// A preimage of even length made only of hex digits is decoded before hashing ("deadBEEF" becomes
// four bytes). Anything else is hashed as its own bytes.
TEST(Swap, PreimageBytes) {
  EXPECT_EQ(hash_de_preimagen("deadBEEF"), marco::sha256_hex(std::string("\xde\xad\xbe\xef", 4)));
  EXPECT_EQ(hash_de_preimagen("abc"), marco::sha256_hex("abc"));     // odd length: its own bytes
  EXPECT_EQ(hash_de_preimagen("hola"), marco::sha256_hex("hola"));   // even, not hex: its own bytes
  EXPECT_EQ(hash_de_preimagen("00"), marco::sha256_hex(std::string(1, '\0')));
}

TEST(Tablero, CountsAndListEntries) {
  Tablero t;
  // The destination name has quotes to check escaping in "par". The infinite amount is listed as
  // null.
  Swap s{kHash, "KOVR", "BTC \"x\"", 1.0, std::numeric_limits<double>::infinity(), 7, "propuesto", 1000, {}};
  guardar(t, s);
  s.hash = std::string(64, 'b');
  // Changing only the hash stores a second offer. `abiertos` counts offers not yet claimed.
  guardar(t, s);
  EXPECT_EQ(t.abiertos, 2u);
  EXPECT_TRUE(reclamar_en(t, kHash, "pre"));
  // The repeated claim still returns true but does not lower `abiertos` a second time: it goes 2 →
  // 1, not 0.
  EXPECT_TRUE(reclamar_en(t, kHash, "pre"));  // a second claim stores it again
  EXPECT_FALSE(reclamar_en(t, std::string(64, 'c'), "pre"));
  EXPECT_EQ(t.abiertos, 1u);

  // The clock went back after the proposal: a negative age.
  const json lista = json::parse(listar_texto(t, 990));
  // `listar_texto` takes the current time, and `edad_s` = 990 − 1000 = −10.
  EXPECT_EQ(lista["abiertos"], 1);
  EXPECT_EQ(lista["total"], 2);
  ASSERT_EQ(lista["swaps"].size(), 2u);
  for (const auto& e : lista["swaps"]) {
    EXPECT_EQ(e["edad_s"], -10);
    EXPECT_EQ(e["par"], "KOVR -> BTC \"x\"");
    EXPECT_EQ(e["cantidad_origen"], 1.0);
    EXPECT_TRUE(e["cantidad_destino"].is_null());
    EXPECT_EQ(e["expira_bloque"], 7);
    if (e["hash"] == kHash) {
      EXPECT_EQ(e["estado"], "reclamado");
      EXPECT_EQ(e["preimagen"], "pre");
    } else {
      EXPECT_EQ(e["estado"], "propuesto");
      EXPECT_TRUE(e["preimagen"].is_null());
    }
  }

  // Proposing a claimed offer again opens it, with its preimage cleared.
  s.hash = kHash;
  // Saving an existing hash replaces that entry in place. The offer count stays 2, the offer is
  // open again and its old preimage is gone.
  guardar(t, s);
  EXPECT_EQ(t.abiertos, 2u);
  EXPECT_EQ(t.ofertas.size(), 2u);
  ASSERT_TRUE(t.buscar(kHash));
  EXPECT_EQ(t.buscar(kHash)->preimagen, std::nullopt);
}

// With no offers the listing is a fixed text with sorted keys, zero counts and an empty "swaps"
// array.
TEST(Tablero, EmptyListIsTheFixedDocument) {
  EXPECT_EQ(
      listar_texto(Tablero{}, 5),
      R"({"abiertos":0,"como_funciona":"el mismo hash SHA-256 bloquea fondos en las dos cadenas; quien cobra revela la )"
      R"(preimagen y la otra parte la lee on-chain para cobrar al otro lado","producto":"Atomic Swap KOVR <-> BTC",)"
      R"("sin_custodia":true,"swaps":[],"total":0,"ventanas":{"emisor_bloques":288,"razon":"la del emisor es mas )"
      R"(larga: si expirara antes, el receptor podria cobrar y dejarlo sin reembolso","receptor_bloques":144}})");
}

// ------------------------------------------------------------------------------------------
// Against the real binary.

class EdgeHtlcServicio : public ::testing::Test {
 protected:
  void SetUp() override {
    APOYO_SIN_FICHEROS_DE_SECRETO();
  }
};

// A complete offer already marked claimed, with a time and an old preimage, so the service tests
// can show these fields are overwritten on proposal.
json oferta(const std::string& hash) {
  return json{{"hash", hash},          {"cadena_origen", "KOVR"}, {"cadena_destino", "BTC"},  {"cantidad_origen", 10},
              {"cantidad_destino", 0.25}, {"expira_bloque", 900}, {"estado", "reclamado"}, {"creado_en", 1},
              {"preimagen", "vieja"}};
}

TEST_F(EdgeHtlcServicio, ProposeClaimAndList) {
  apoyo::Servicio s;
  const auto p = s.puerto();
  const std::string preimagen = "00112233";  // hex: hashed as four bytes
  const std::string h = marco::sha256_hex(std::string("\x00\x11\x22\x33", 4));
  std::string mayusculas = h;
  // An upper-case copy of the hash, to show the service stores and echoes it in lower case.
  for (auto& c : mayusculas) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Proposed in upper case, kept and echoed in lower case; the sent state, time and preimage
  // are overwritten.
  auto r = apoyo::post_json(p, "/edge/htlc/proponer", oferta(mayusculas).dump());
  EXPECT_EQ(r.cuerpo, R"({"estado":"propuesto","hash":")" + h +
                          R"(","ok":true,"siguiente":"la contraparte bloquea su lado con el MISMO hash"})");
  auto lista = apoyo::get(p, "/edge/htlc").json();
  EXPECT_EQ(lista["abiertos"], 1);
  ASSERT_EQ(lista["swaps"].size(), 1u);
  EXPECT_EQ(lista["swaps"][0]["estado"], "propuesto");
  EXPECT_TRUE(lista["swaps"][0]["preimagen"].is_null());
  EXPECT_LE(lista["swaps"][0]["edad_s"].get<std::int64_t>(), 5);

  // Array form.
  const std::string otro(64, 'e');
  // Seven elements, without `creado_en` and preimagen, are accepted, so those two trailing
  // positions are optional.
  r = apoyo::post_json(p, "/edge/htlc/proponer", json::array({otro, "KOVR", "BTC", 1, 2, 3, "x"}).dump());
  EXPECT_EQ(r.json()["ok"], true);

  // Claimed twice: both succeed.
  for (int i = 0; i < 2; ++i) {
    // The service hashes "00112233" as four bytes, reaches h, and answers the same way both times.
    r = apoyo::post_json(p, "/edge/htlc/reclamar", json{{"preimagen", preimagen}}.dump());
    EXPECT_EQ(r.cuerpo, R"({"aviso":"la preimagen es ahora publica: la contraparte puede cobrar su lado con ella",)"
                        R"("estado":"reclamado","hash":")" + h + R"(","ok":true})");
  }
  lista = apoyo::get(p, "/edge/htlc").json();
  // One of two offers is open: the claimed offer is closed, and the array-form offer stays open.
  EXPECT_EQ(lista["abiertos"], 1);
  EXPECT_EQ(lista["total"], 2);
  for (const auto& e : lista["swaps"]) {
    if (e["hash"] != h) continue;
    EXPECT_EQ(e["estado"], "reclamado");
    EXPECT_EQ(e["preimagen"], preimagen);  // as received, not decoded
    EXPECT_EQ(e["par"], "KOVR -> BTC");
    EXPECT_EQ(e["cantidad_origen"], 10.0);
    EXPECT_EQ(e["expira_bloque"], 900);
  }
}

// Refused proposals and claims answer 200 with ok false, and must leave the board as it was apart
// from the age.
TEST_F(EdgeHtlcServicio, RefusalsChangeNothing) {
  apoyo::Servicio s;
  const auto p = s.puerto();
  ASSERT_EQ(apoyo::post_json(p, "/edge/htlc/proponer", oferta(kHash).dump()).json()["ok"], true);
  const std::string antes = apoyo::get(p, "/edge/htlc").cuerpo;

  json sin_estado = oferta(std::string(64, 'b'));
  sin_estado.erase("estado");
  const std::pair<std::string, std::string> propuestas[] = {
      {sin_estado.dump(), "swap invalido: missing field `estado`"},
      {oferta(std::string(63, 'b')).dump(), "hash debe ser SHA-256 en hex (64 caracteres)"},
      {oferta(std::string(65, 'b')).dump(), "hash debe ser SHA-256 en hex (64 caracteres)"},
      {oferta(std::string(63, 'b') + "g").dump(), "hash debe ser SHA-256 en hex (64 caracteres)"},
      {R"({"hash":")" + kHash + R"(","hash":")" + kHash + R"(","cadena_origen":"K","cadena_destino":"B",)"
       R"("cantidad_origen":1,"cantidad_destino":2,"expira_bloque":9,"estado":""})",
       "swap invalido: duplicate field `hash`"},
  };
  for (const auto& [cuerpo, error] : propuestas) {
    auto r = apoyo::post_json(p, "/edge/htlc/proponer", cuerpo);
    // Refusals decided inside the handler keep status 200; only the body says ok false.
    EXPECT_EQ(r.estado, 200);
    EXPECT_EQ(r.json(), (json{{"error", error}, {"ok", false}})) << cuerpo;
  }
  // A missing, empty or non-string preimagen, or a body that is not an object, gives "falta la
  // preimagen". A well-formed preimagen whose hash matches no offer gives the second error.
  const std::pair<std::string, std::string> reclamos[] = {
      {"{}", "falta la preimagen"},
      {R"({"preimagen":""})", "falta la preimagen"},
      {R"({"preimagen":12})", "falta la preimagen"},
      {"[1]", "falta la preimagen"},
      {R"({"preimagen":"otra"})", "ninguna oferta usa ese hash"},
  };
  for (const auto& [cuerpo, error] : reclamos) {
    auto r = apoyo::post_json(p, "/edge/htlc/reclamar", cuerpo);
    EXPECT_EQ(r.json(), (json{{"error", error}, {"ok", false}})) << cuerpo;
  }
  // The same valid offer sent through `pedir` instead of `post_json` is refused with 415, and a
  // body that is not JSON is refused with 400.
  EXPECT_EQ(apoyo::pedir(p, "POST", "/edge/htlc/proponer", oferta(kHash).dump()).estado, 415);
  EXPECT_EQ(apoyo::post_json(p, "/edge/htlc/reclamar", "{").estado, 400);

  auto despues = apoyo::get(p, "/edge/htlc").json();
  auto previo = json::parse(antes);
  // Only the age may have moved.
  despues["swaps"][0].erase("edad_s");
  previo["swaps"][0].erase("edad_s");
  EXPECT_EQ(despues, previo);
}

}  // namespace
}  // namespace edge_htlc
