#include "marco/json.hpp"

#include <gtest/gtest.h>

namespace marco::json {
namespace {

TEST(Json, RefusalsCarryTheParserDescription) {
  for (const char* malo : {"", "{", "[1,]", "{\"a\":1}x", "nul", "\"\xff\""}) {
    auto r = parsear(malo);
    ASSERT_FALSE(r.ok()) << malo;
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(parsear(" {\"a\":[1,2.5,\"x\",null,true]} ").ok());
}

TEST(Json, NestingIsBounded) {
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
  EXPECT_EQ(*r->duplicadas(r->valor), std::vector<std::string>{"a"});
  EXPECT_EQ(*r->duplicadas(r->valor["b"]), std::vector<std::string>{"x"});
  EXPECT_EQ(*r->duplicadas(r->valor["c"][0]), std::vector<std::string>{"y"});
}

struct Registro {
  std::string nombre;
  std::int64_t n = 0;
  std::uint8_t ttl = 0;
  std::vector<std::uint16_t> puertos;
  std::optional<std::string> nota;
};

std::optional<std::string> leer(const std::string& texto, Registro& r) {
  auto doc = parsear(texto);
  if (!doc.ok()) return "parse: " + doc.error();
  LectorRegistro l(doc->valor, *doc, "struct Registro", {"nombre", "n", "ttl", "puertos", "nota"});
  l.campo(0, r.nombre).campo(1, r.n).campo(2, r.ttl).campo(3, r.puertos).campo(4, r.nota, true);
  if (auto e = l.fin()) return e->texto();
  return std::nullopt;
}

TEST(Json, RecordReading) {
  struct Caso {
    const char* texto;
    const char* error;  // nullptr: accepted
  };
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

TEST(Json, WritingKeepsByteOrderAndDecimalPoints) {
  Json v = {{"b", 25.0}, {"a", 0.1}, {"ñ", std::nan("")}, {"A", -0.0}};
  EXPECT_EQ(escribir(v), R"({"A":-0.0,"a":0.1,"b":25.0,"ñ":null})");
  EXPECT_EQ(escribir(Json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace marco::json
