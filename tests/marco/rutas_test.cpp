// The refusals of the route table, checked on the table itself (the socket tests repeat the
// main ones over HTTP/1.1 and h2c).
#include "marco/rutas.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "marco/json.hpp"
#include "marco/resultado.hpp"

namespace marco {
namespace {

struct Nombre {
  std::string nombre;
};

// `LectorRegistro` takes the value, the document, a type name for messages and the field names.
// `campo` refers to a field by its index in that list, and `fin` returns the first fault, which
// becomes the `Fallo` text the table expects after its 422 prefix.
Resultado<Nombre> leer_nombre(const json::Documento& d) {
  Nombre n;
  json::LectorRegistro l(d.valor, d, "struct Nombre", {"nombre"});
  l.campo(0, n.nombre);
  if (auto e = l.fin()) return Fallo{e->texto()};
  return n;
}

class RutasTest : public ::testing::Test {
 protected:
  // One route per body kind: a plain GET, raw JSON, a record read by `leer_nombre`, raw text, and
  // a handler that throws.
  RutasTest() {
    Router r;
    r.get("/a", [](Contexto&) { return responder_json(nlohmann::json{{"ok", true}}); });
    r.post_json("/a", [](Contexto& c) { return responder_json(c.documento->valor); });
    r.post_registro("/registro", leer_nombre, [](Contexto&, Nombre n) { return responder_json(nlohmann::json{{"n", n.nombre}}); });
    r.post_texto("/texto", [](Contexto& c) { return responder_json(nlohmann::json{{"t", c.peticion.cuerpo}}); });
    r.post_json("/lanza", [](Contexto&) -> Respuesta { throw std::runtime_error("x"); });
    // The limiter is shared with the fixture, so every `pedir` on this table counts against the
    // same buckets.
    app_ = std::make_unique<Aplicacion>(std::move(r), limitador_);
  }

  // `pedir` runs the two stages in order: `previo` decides from method, path, content type and
  // address alone, and `ejecutar` then runs the matched route.
  Respuesta pedir(Metodo m, std::string camino, std::string tipo = "", std::string cuerpo = "", std::uint32_t ip = 7) {
    peticion_ = Peticion{};
    peticion_.metodo = m;
    peticion_.ruta = camino;
    peticion_.tipo_contenido = tipo;
    peticion_.cuerpo = std::move(cuerpo);
    auto p = app_->previo(m, camino, tipo, ip);
    // `previo` never sees the body, so oversize and parse refusals can only come from `ejecutar`.
    if (p.rechazo) return *p.rechazo;
    // The JSON handlers read `documento`, so `ejecutar` must set it before calling them.
    Contexto c{peticion_, nullptr};
    // `std::get` throws if `ejecutar` returns its other alternative; every route here yields a
    // `Respuesta`.
    auto s = app_->ejecutar(*p.ruta, c);
    return std::get<Respuesta>(std::move(s));
  }

  std::shared_ptr<Limitador> limitador_ = std::make_shared<Limitador>();
  std::unique_ptr<Aplicacion> app_;
  Peticion peticion_;
};

TEST_F(RutasTest, RefusalTable) {
  const std::string j = "application/json";
  struct Caso {
    Metodo m;
    const char* camino;
    std::string tipo, cuerpo;
    int estado;
    std::string cuerpo_esperado;
  };
  // Paths match exactly, with no trailing slash or case folding. HEAD is served by the GET route,
  // and the media type check ignores case and accepts a +json suffix with parameters.
  const Caso casos[] = {
      {Metodo::get, "/nada", "", "", 404, ""},
      {Metodo::get, "/a/", "", "", 404, ""},
      {Metodo::get, "/A", "", "", 404, ""},
      {Metodo::head, "/a", "", "", 200, R"({"ok":true})"},
      {Metodo::post, "/a", "", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {Metodo::post, "/a", "text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {Metodo::post, "/a", "application/vnd.x+json; charset=utf-8", "[1]", 200, "[1]"},
      {Metodo::post, "/a", "APPLICATION/JSON", "{\"b\":1}", 200, R"({"b":1})"},
      {Metodo::post, "/a", j, "{", 400, ""},
      {Metodo::post, "/registro", j, "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `nombre`"},
      {Metodo::post, "/registro", j, R"({"nombre":1})", 422,
       "Failed to deserialize the JSON body into the target type: nombre: invalid type: integer `1`, expected a string"},
      {Metodo::post, "/registro", j, R"({"nombre":"x"})", 200, R"({"n":"x"})"},
      {Metodo::post, "/texto", "", "a\xC3\xB1", 200, "{\"t\":\"a\xC3\xB1\"}"},
      {Metodo::post, "/texto", "", "ab\xC3", 400, "Request body didn't contain valid UTF-8: incomplete utf-8 byte sequence from index 2"},
      {Metodo::post, "/lanza", j, "{}", 500, ""},
  };
  for (const auto& c : casos) {
    auto r = pedir(c.m, c.camino, c.tipo, c.cuerpo);
    EXPECT_EQ(r.estado, c.estado) << c.camino << " " << c.cuerpo;
    // After this prefix the parser's own message follows, so only the prefix is compared.
    if (c.estado == 400 && c.cuerpo_esperado.empty())
      EXPECT_TRUE(r.cuerpo.starts_with("Failed to parse the request body as JSON: ")) << r.cuerpo;
    else
      EXPECT_EQ(r.cuerpo_vista(), c.cuerpo_esperado) << c.camino;
  }
}

TEST_F(RutasTest, MethodNotAllowedListsTheRegisteredMethods) {
  auto r = pedir(Metodo::put, "/a");
  EXPECT_EQ(r.estado, 405);
  ASSERT_EQ(r.extra.size(), 1u);
  EXPECT_EQ(r.extra[0].nombre, "allow");
  // HEAD is listed because GET is registered; "/registro" has only POST.
  EXPECT_EQ(r.extra[0].valor, "GET,HEAD,POST");
  EXPECT_EQ(pedir(Metodo::get, "/registro").extra[0].valor, "POST");
}

TEST_F(RutasTest, OversizeBodyIsRefused) {
  // `kLimiteCuerpo` + 1 bytes is refused, but exactly `kLimiteCuerpo` bytes (spaces plus "{}") is
  // accepted.
  EXPECT_EQ(pedir(Metodo::post, "/a", "application/json", std::string(Aplicacion::kLimiteCuerpo + 1, ' ')).estado, 413);
  EXPECT_EQ(pedir(Metodo::post, "/a", "application/json", std::string(Aplicacion::kLimiteCuerpo - 2, ' ') + "{}").estado, 200);
}

TEST_F(RutasTest, TheLimiterComesFirst) {
  // All 20 requests use up address 99's burst even though each one gets a 404.
  for (int i = 0; i < 20; ++i) pedir(Metodo::get, "/nada", "", "", 99);
  // The 21st request is refused with 429 before the unknown path or the broken body is looked at.
  auto r = pedir(Metodo::post, "/nada", "", "{", 99);
  EXPECT_EQ(r.estado, 429);
  EXPECT_EQ(r.cuerpo_vista(), R"({"error":"demasiadas peticiones","reintentar_en_s":10})");
  // "/statusz" starts with the exempt "/status", so it gets past the empty bucket and reaches
  // routing.
  EXPECT_EQ(pedir(Metodo::get, "/statusz", "", "", 99).estado, 404);  // exempt prefix
}

TEST(Rutas, SamePathAndMethodTwiceIsAProgrammingError) {
  Router r;
  r.get("/x", [](Contexto&) { return Respuesta{}; });
  EXPECT_THROW(r.get("/x", [](Contexto&) { return Respuesta{}; }), std::logic_error);
}

// The table's index points into the routes it holds: a copy or a move would leave it pointing
// into the original.
static_assert(!std::is_copy_constructible_v<Aplicacion> && !std::is_copy_assignable_v<Aplicacion>);
static_assert(!std::is_move_constructible_v<Aplicacion> && !std::is_move_assignable_v<Aplicacion>);

TEST(Rutas, PathsAndMediaTypes) {
  EXPECT_EQ(camino_de("/a?b=1"), "/a");
  EXPECT_EQ(camino_de("/a/?"), "/a/");
  // The query, and the scheme and authority of an absolute URL, are dropped.
  EXPECT_EQ(camino_de("http://h:1/x/y?z"), "/x/y");
  for (const char* t : {"application/json", "application/json; charset=utf-8", " Application/JSON ", "application/ld+json"})
    EXPECT_TRUE(es_tipo_json(t)) << t;
  // "application/+json" shows that the part before the suffix must not be empty.
  for (const char* t : {"", "text/json", "application/jsonx", "application/+json", "application", "json"})
    EXPECT_FALSE(es_tipo_json(t)) << t;
}

// The byte count covers the lead plus any continuations seen before the fault, and a sequence cut
// off by the end of the text is reported as incomplete from its start.
TEST(Rutas, Utf8Faults) {
  EXPECT_FALSE(fallo_utf8("añ€😀"));
  EXPECT_EQ(fallo_utf8("a\xff"), "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(fallo_utf8("\xC0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");     // overlong
  EXPECT_EQ(fallo_utf8("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0"); // surrogate
  EXPECT_EQ(fallo_utf8("\xE2\x82x"), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(fallo_utf8("x\xF0\x9F\x98"), "incomplete utf-8 byte sequence from index 1");
}

}  // namespace
}  // namespace marco
