/*
 * Checks the JSON layer: parse refusals and their texts, the nesting limit, how keys given twice
 * are noted, field-by-field record reading with exact error messages, parsing with a Forma, and
 * writing in byte order. LectorRegistro reads a value against the Documento it came from, which is
 * how it sees which objects repeated a key. A Forma passed to parsear decides which members are
 * built, kept as raw text or dropped, and must give the same answers and errors as a full parse.
 * The route cases start the service and show that routes read the record that was kept.
 */
#include "marco/json.hpp"

#include <gtest/gtest.h>

#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "cadena/estado.hpp"
#include "marco/hash.hpp"
#include "marco/tiempo.hpp"

namespace marco::json {
namespace {

TEST(Json, RefusalsCarryTheParserDescription) {
  // Each malformed input, including an invalid byte inside a string, must fail with a non-empty
  // message that does not carry the "[json.exception" text.
  for (const char* malo : {"", "{", "[1,]", "{\"a\":1}x", "nul", "\"\xff\""}) {
    auto r = parsear(malo);
    ASSERT_FALSE(r.ok()) << malo;
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(parsear(" {\"a\":[1,2.5,\"x\",null,true]} ").ok());
}

TEST(Json, NestingIsBounded) {
  // kProfundidadMaxima + 1 nested arrays is one level over the limit; exactly kProfundidadMaxima
  // is accepted.
  const std::string hondo(kProfundidadMaxima + 1, '[');
  auto r = parsear(hondo + std::string(kProfundidadMaxima + 1, ']'));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("recursion limit"), std::string::npos);
  EXPECT_TRUE(parsear(std::string(kProfundidadMaxima, '[') + std::string(kProfundidadMaxima, ']')).ok());
}

TEST(Json, KeysGivenTwiceAreNotedAndTheLastWins) {
  auto r = parsear(R"({"a":1,"b":{"x":1,"x":2},"a":3,"c":[{"y":1,"y":1}]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->valor["a"], 3);
  EXPECT_EQ(r->valor["b"]["x"], 2);
  ASSERT_NE(r->duplicadas(r->valor), nullptr);
  // Notes are kept per object: the top level lists only "a", while b's "x" and c[0]'s "y" are
  // listed on their own objects.
  EXPECT_EQ(*r->duplicadas(r->valor), std::vector<std::string>{"a"});
  EXPECT_EQ(*r->duplicadas(r->valor["b"]), std::vector<std::string>{"x"});
  EXPECT_EQ(*r->duplicadas(r->valor["c"][0]), std::vector<std::string>{"y"});
}

// The fields cover each kind of check: signed 64-bit, u8 and u16 ranges, a string, a list, and an
// optional.
struct Registro {
  std::string nombre;
  std::int64_t n = 0;
  std::uint8_t ttl = 0;
  std::vector<std::uint16_t> puertos;
  std::optional<std::string> nota;
};

// Parses the text, reads the five fields by index against the same document, and returns the first
// error text, or nullopt on success. The `true` passed with nota lets it be absent, as the
// four-element array case shows.
std::optional<std::string> leer(const std::string& texto, Registro& r, const Forma* forma = nullptr) {
  auto doc = parsear(texto, forma);
  if (!doc.ok()) return "parse: " + doc.error();
  LectorRegistro l(doc->valor, *doc, "struct Registro", {"nombre", "n", "ttl", "puertos", "nota"});
  // The indices 0 to 4 follow the name list, and they are also the positions used when the record
  // is given as an array.
  l.campo(0, r.nombre).campo(1, r.n).campo(2, r.ttl).campo(3, r.puertos).campo(4, r.nota, true);
  // fin reports errors found while reading, or after it, such as a missing or duplicate field.
  if (auto e = l.fin()) return e->texto();
  return std::nullopt;
}

TEST(Json, RecordReading) {
  struct Caso {
    const char* texto;
    const char* error;  // nullptr: accepted
  };
  // Objects ignore members they do not name ("otro"), and arrays may leave out the optional last
  // element, but 3 elements is too short and 6 too long. Numbers are checked against the field
  // type, so a float is refused for an integer even when it is whole.
  const Caso casos[] = {
      {R"({"n":-5,"ttl":255,"puertos":[22,80],"nombre":"a","otro":1})", nullptr},
      {R"(["a",1,2,[3]])", nullptr},
      {R"(["a",1,2,[3],"x"])", nullptr},
      {R"({"nombre":"a","n":1,"ttl":1})", "missing field `puertos`"},
      {R"({"nombre":"a","nombre":"b","n":1,"ttl":1,"puertos":[]})", "duplicate field `nombre`"},
      {R"({"nombre":"a","n":2500.0,"ttl":1,"puertos":[]})", "n: invalid type: floating point `2500.0`, expected i64"},
      {R"({"nombre":"a","n":1,"ttl":300,"puertos":[]})", "ttl: invalid value: integer `300`, expected u8"},
      {R"({"nombre":"a","n":1,"ttl":-1,"puertos":[]})", "ttl: invalid value: integer `-1`, expected u8"},
      {R"({"nombre":"a","n":1,"ttl":1,"puertos":[1,70000]})", "puertos[1]: invalid value: integer `70000`, expected u16"},
      {R"({"nombre":7,"n":1,"ttl":1,"puertos":[]})", "nombre: invalid type: integer `7`, expected a string"},
      {R"({"nombre":"a","n":18446744073709551615,"ttl":1,"puertos":[]})",
       "n: invalid value: integer `18446744073709551615`, expected i64"},
      {R"(["a",1,2])", "invalid length 3, expected struct Registro with 5 elements"},
      {R"(["a",1,2,[],null,6])", "invalid length 6, expected 5 elements in sequence"},
      {R"("texto")", "invalid type: string \"texto\", expected struct Registro"},
  };
  for (const auto& c : casos) {
    Registro r;
    auto e = leer(c.texto, r);
    if (c.error)
      EXPECT_EQ(e.value_or("accepted"), c.error) << c.texto;
    else
      EXPECT_FALSE(e) << c.texto << ": " << *e;
  }
}

// The form a route declares for Registro: scalars, and the list built whole.
const Forma kFormaRegistro = Forma::registro({"nombre", "n", "ttl"}, {{"puertos", Forma::de(Forma::Tipo::completa)},
                                                                       {"nota", Forma::de(Forma::Tipo::escalar)}});

// Each text, read with and without kFormaRegistro, must give the same error text, and when
// accepted the same field values.
TEST(Json, AFormReadsRecordsAsTheWholeValueDoes) {
  const char* textos[] = {
      R"({"n":-5,"ttl":255,"puertos":[22,80],"nombre":"a","otro":1})",
      R"(["a",1,2,[3]])",
      R"(["a",1,2,[3],"x"])",
      R"({"nombre":"a","n":1,"ttl":1})",
      R"({"nombre":"a","nombre":"b","n":1,"ttl":1,"puertos":[]})",
      R"({"nombre":"a","n":1,"ttl":300,"puertos":[]})",
      R"({"nombre":"a","n":1,"ttl":1,"puertos":[1,70000]})",
      R"(["a",1,2])",
      R"(["a",1,2,[],null,6])",
      R"(["a",1,2,[],null,6,[7],{"8":8}])",
      R"("texto")",
      R"({"nombre":[1,2],"n":1,"ttl":1,"puertos":[]})",
      R"({"nombre":"a","n":{"x":1},"ttl":1,"puertos":[]})",
      R"({"nombre":"a","n":1,"ttl":[],"puertos":{}})",
      R"({"nombre":"a","n":1,"ttl":1,"puertos":[],"nota":["x"]})",
      R"({"otro":1,"otro":[2],"nombre":"a","n":1,"ttl":1,"puertos":[],"grande":[[1],{"x":[]}]})",
      R"([[1],1,2,[]])",
  };
  for (const char* t : textos) {
    Registro entero, parcial;
    const auto e1 = leer(t, entero), e2 = leer(t, parcial, &kFormaRegistro);
    EXPECT_EQ(e2.value_or("accepted"), e1.value_or("accepted")) << t;
    if (!e1) {
      EXPECT_EQ(parcial.nombre, entero.nombre);
      EXPECT_EQ(parcial.puertos, entero.puertos);
      EXPECT_EQ(parcial.nota, entero.nota);
    }
  }
  // What the record does not name is not built at all.
  auto d = parsear(R"({"nombre":"a","grande":[[1],{"x":[]}],"nota":{"y":[1,2,3]}})", &kFormaRegistro);
  ASSERT_TRUE(d.ok());
  // "grande" is not named, so it is absent. "nota", declared scalar, comes out as an empty object
  // because its members were not built.
  EXPECT_EQ(escribir(d->valor), R"({"nombre":"a","nota":{}})");
}

TEST(Json, AFormKeepsTextAsTheWriterWritesTheValue) {
  std::string muchas = "{";
  // Keys are k(i % 700) for i from 999 down to 0, so k0 to k299 appear twice and the later value
  // wins. k0 is then given a third time, as an object that repeats its own key "b".
  for (int i = 999; i >= 0; --i) muchas += "\"k" + std::to_string(i % 700) + "\":[" + std::to_string(i) + "],";
  muchas += "\"k0\":{\"z\":1,\"a\":{\"b\":2,\"a\":1,\"b\":3}}}";
  const std::string textos[] = {
      R"({"b":1,"a":{"d":[1,2.5,-0.0,1e300,5e-324,1E5,1.0],"c":"\u00e9\n\"\\\u0001/"},"b":{"z":null,"y":true,"y":false}})",
      R"([{},[],"",0,-0,18446744073709551615,18446744073709551616,-9223372036854775809,123456789.0125])",
      R"("ñ\u2028")",
      R"({"":0,"\u0000":1,"\u007f":2,"é":3,"e":4,"E":5,"ee":6})",
      std::string(100, '[') + "{\"b\":1,\"a\":2}" + std::string(100, ']'),
      muchas,
      "7",
      "null",
  };
  const Forma texto = Forma::de(Forma::Tipo::texto);
  // A form with no named members that keeps every other member as text, so each member is compared
  // on its own with escribir of the same member.
  const Forma miembros = Forma::registro({}, {}, Forma::Tipo::texto);
  for (const auto& t : textos) {
    auto entero = parsear(t);
    ASSERT_TRUE(entero.ok()) << t;
    auto d = parsear(t, &texto);
    ASSERT_TRUE(d.ok()) << t;
    // The kept text is stored as a binary value, and texto_de reads it back.
    EXPECT_TRUE(d->valor.is_binary()) << t;
    EXPECT_EQ(texto_de(d->valor), escribir(entero->valor)) << t;
    if (!entero->valor.is_object()) continue;
    auto m = parsear(t, &miembros);
    ASSERT_TRUE(m.ok());
    for (const auto& [clave, v] : entero->valor.items()) EXPECT_EQ(texto_de(m->valor[clave]), escribir(v)) << clave;
  }
}

TEST(Json, AFormCountsTheNestingOfWhatItDrops) {
  const Forma formas[] = {kFormaRegistro, Forma::de(Forma::Tipo::texto), Forma::registro({"nombre"}, {}, Forma::Tipo::texto)};
  for (const char* miembro : {"otro", "nombre", "nota"}) {
    for (const Forma& f : formas) {
      const std::string dentro = std::string("{\"") + miembro + "\":";
      // kProfundidadMaxima - 1 arrays inside the object make exactly the limit, and `hondo` goes
      // one level further. The dropped, kept-as-text and named members must all count nesting the
      // same way and fail with the message of a full parse.
      const std::string justo = dentro + std::string(kProfundidadMaxima - 1, '[') + std::string(kProfundidadMaxima - 1, ']') + "}";
      const std::string hondo = dentro + std::string(kProfundidadMaxima, '[') + std::string(kProfundidadMaxima, ']') + "}";
      EXPECT_TRUE(parsear(justo, &f).ok()) << miembro;
      auto r = parsear(hondo, &f);
      ASSERT_FALSE(r.ok()) << miembro;
      EXPECT_EQ(r.error(), parsear(hondo).error());
    }
  }
}

// Member `miembro` of an object, looked up plainly (as a route reads the record it wraps), read
// as a record {x} or a list of them.
std::optional<std::string> leer_anidado(const Documento& doc, const std::string& miembro) {
  // Reads one record with a single integer field x, against the same document so that its repeated
  // keys are seen.
  const auto interior = [&doc](const Json& v) {
    std::int64_t x = 0;
    LectorRegistro l(v, doc, "struct Interior", {"x"});
    l.campo(0, x);
    return l.fin();
  };
  // A plain lookup on the parsed value: for a key given twice it finds the value that remained.
  const auto it = doc.valor.find(miembro);
  if (it == doc.valor.end()) return "missing";
  Error e;
  if (!it->is_array()) e = interior(*it);
  // Stops at the first failing element and prefixes its index, giving for example "[1]: duplicate
  // field `x`".
  for (std::size_t i = 0; it->is_array() && i < it->size() && !e; ++i)
    if ((e = interior((*it)[i]))) anteponer(*e, std::string(1, '[').append(std::to_string(i)).append("]"));
  if (e) return e->texto();
  return std::nullopt;
}

TEST(Json, AValueGivenAgainDoesNotInheritTheNotesOfTheOneItReplaces) {
  // The replaced value is freed while parsing and the allocator may hand its storage to the
  // next object: only the kept value's own repeated keys count.
  struct Caso {
    const char* texto;
    const char* miembro;
    const char* error;      // nullptr: accepted
    std::size_t con_notas;  // objects of the kept value with repeated keys
  };
  // In every case the top-level object itself repeats a key, so it is one of the counted objects.
  // Repeated keys inside a replaced value must be neither counted nor carried onto a later object,
  // such as "b" in the second case.
  const Caso casos[] = {
      {R"({"a":{"x":1,"x":2},"a":{"x":1}})", "a", nullptr, 1},
      {R"({"a":{"x":1,"x":2},"a":0,"b":{"x":1}})", "b", nullptr, 1},
      {R"({"a":[{"x":1,"x":2},{"x":1,"x":2}],"a":[{"x":1},{"x":1}]})", "a", nullptr, 1},
      {R"({"a":{"x":1,"x":2,"b":{"y":1,"y":2}},"b":0,"a":{"b":{"y":1},"x":1}})", "a", nullptr, 1},
      {R"({"a":{"x":1},"a":{"x":1,"x":2}})", "a", "duplicate field `x`", 2},
      {R"({"a":{"x":1,"x":2},"a":{"x":1,"x":3}})", "a", "duplicate field `x`", 2},
      {R"({"a":[{"x":1,"x":2}],"a":[{"x":1},{"x":1,"x":2}]})", "a", "[1]: duplicate field `x`", 2},
  };
  for (const auto& c : casos) {
    auto doc = parsear(c.texto);
    ASSERT_TRUE(doc.ok()) << c.texto;
    EXPECT_EQ(doc->duplicados.size(), c.con_notas) << c.texto;
    const auto e = leer_anidado(*doc, c.miembro);
    if (c.error)
      EXPECT_EQ(e.value_or("accepted"), c.error) << c.texto;
    else
      EXPECT_FALSE(e) << c.texto << ": " << *e;
  }
}

TEST(Json, RoutesReadTheRecordThatWasKept) {
  // Through the service: an attestation given twice (the route looks its member up plainly),
  // and a peer batch whose records follow an unknown member that held records with a key twice.
  APOYO_SIN_FICHEROS_DE_SECRETO();
  apoyo::Servicio s;
  const std::int64_t ahora = marco::ahora_unix();
  const cadena::Atestacion a{"kovr1a", 2500, 4, ahora - 60, ahora, "n1"};
  const Json atestacion = {{"address", a.address},           {"inquiry_score", a.inquiry_score},
                           {"threats_detected", a.threats_detected}, {"window_start", a.window_start},
                           {"window_end", a.window_end},     {"nonce", a.nonce}};
  // Makes a copy of the attestation whose first member is an extra nonce. This copy is given first
  // and the valid one after it, so the route must read the later one.
  std::string con_nonce_doble = atestacion.dump();
  con_nonce_doble.insert(1, R"("nonce":"otro",)");
  // Signs the message of the valid attestation with the test secret.
  const std::string firma = marco::hex(marco::hmac_sha256(apoyo::kSecretoPruebas, cadena::mensaje_firmado(a)));
  auto r = apoyo::post_json(s.puerto(), "/poi/submit",
                            R"({"attestation":)" + con_nonce_doble + R"(,"attestation":)" + atestacion.dump() +
                                R"(,"signature":")" + firma + R"("})");
  // 200 shows that the route read the second, signed attestation, and that the repeated nonce in
  // the replaced copy caused no refusal.
  EXPECT_EQ(r.estado, 200) << r.cuerpo;

  // The rest of a record; each use below opens the object and puts its ip member(s) in front of
  // it.
  const std::string registro =
      R"("clasificacion":"sondeo aislado","sondeos":1,"puertos":[],"flags_tcp":[],"ttl":64,"so_probable":"x",)"
      R"("visto_en":[],"primer_visto":1,"ultimo_visto":2})";
  // "previas" is an unknown member given twice: its first value holds a record that repeats "ip"
  // and is then replaced by 0. The batch under "amenazas" must still be accepted.
  r = apoyo::post_json(s.puerto(), "/federacion/amenazas",
                       R"({"nodo":"n","previas":[{"ip":"203.0.113.1","ip":"203.0.113.2",)" + registro +
                           R"(],"previas":0,"amenazas":[{"ip":"203.0.113.3",)" + registro + "]}");
  EXPECT_EQ(r.estado, 200) << r.cuerpo;
  // One new address is stored and nothing is merged.
  EXPECT_EQ(r.cuerpo, R"({"fusionadas":0,"nodo":"n","nuevas":1,"ok":true,"total_ips":1})");
  // A key given twice in the kept record is still refused.
  r = apoyo::post_json(s.puerto(), "/federacion/amenazas",
                       R"({"nodo":"n","amenazas":[{"ip":"203.0.113.3","ip":"x",)" + registro + "]}");
  // The refusal names the path of the record, amenazas[0], before the field.
  EXPECT_EQ(r.cuerpo, "Failed to deserialize the JSON body into the target type: amenazas[0]: duplicate field `ip`");
}

TEST(Json, WritingKeepsByteOrderAndDecimalPoints) {
  // Keys come out sorted by their bytes: "A" before "a" before "b", and "ñ" last because its UTF-8
  // bytes are above ASCII. Whole doubles keep ".0", -0.0 keeps its sign, and NaN is written as
  // null.
  Json v = {{"b", 25.0}, {"a", 0.1}, {"ñ", std::nan("")}, {"A", -0.0}};
  EXPECT_EQ(escribir(v), R"({"A":-0.0,"a":0.1,"b":25.0,"ñ":null})");
  // A byte that is not valid UTF-8 is written as the replacement character.
  EXPECT_EQ(escribir(Json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace marco::json
