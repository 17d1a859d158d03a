/*
 * Tests the streaming JSON writer against the frame's own `Json` writer `escribir`, whose output
 * is taken as the reference byte for byte. The tests cover escaping of single strings, how
 * `Objeto` and `Arreglo` place commas and braces on a shared output string, and the key order
 * check. They also check that one compile-time field list writes a record in both declared and
 * byte order. The last test covers `TableroTexto`, which stores pre-rendered texts with a cut
 * where a value is later inserted.
 */
#include "marco/objeto_json.hpp"

#include <gtest/gtest.h>

#include <random>

#include "marco/json.hpp"
#include "marco/tablero_texto.hpp"

namespace marco::json {
namespace {

// The escaper against the frame's writer: every control character, quotes, UTF-8 of each
// length at its edges, and the faults the writer replaces (overlong forms, surrogates, beyond
// U+10FFFF, cut sequences, stray continuation bytes).
TEST(Escritor, TheEscaperWritesWhatTheFrameWriterWrites) {
  // The last case is built with an explicit length of 10, so the embedded NUL stays inside the
  // string instead of ending the literal.
  std::vector<std::string> casos = {"", "plano", "\"", "\\", "a\"b\\c", "/", "\x7f", "ñandú", "€", "𝄞 clave",
                                    "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80",
                                    "\xf4\x8f\xbf\xbf", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xed\xa0\x80",
                                    "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\x80", "a\xe2\x82", "\xe2\x82z",
                                    "ok\xf0\x9f\x98", std::string("nul\0dentro", 10)};
  // Each control byte from 0 to 0x1f sits between 'x' and 'y', so its escape is checked in the
  // middle of text.
  for (char c = 0; c < 0x20; ++c) casos.push_back({'x', c, 'y'});
  // The fixed seed makes the 3000 random strings the same on every run, so a failing case
  // reproduces.
  std::mt19937 azar(11);
  // The pieces mix plain ASCII, characters that need escapes, and lead and continuation bytes of
  // 2-, 3- and 4-byte UTF-8 plus 0xff. Random joins of them give valid sequences, cut ones and
  // stray continuations.
  const char piezas[] = {'a', '"', '\\', '\n', '\x01', '\x7f', '\xc3', '\xb1', '\xe2', '\x82', '\xac', '\xf0', '\x9f', '\xff'};
  for (int i = 0; i < 3000; ++i) {
    std::string t(azar() % 12, ' ');
    for (char& ch : t) ch = piezas[azar() % sizeof piezas];
    casos.push_back(t);
  }
  for (const std::string& t : casos) {
    // Both strings start with "prefijo", so the check also shows that the escaper appends to what
    // is already there.
    std::string escrito = "prefijo", esperado = "prefijo";
    texto_json::texto(escrito, t);
    esperado += escribir(Json(t));
    EXPECT_EQ(escrito, esperado) << testing::PrintToString(t);
  }
}

TEST(Escritor, PlacesCommasAndBraces) {
  std::string s;
  Objeto vacio(s);
  // `clave` writes only the key and its colon; the value is any writer opened on the same string,
  // here an array.
  Arreglo lista(vacio.clave("l"));
  lista.cerrar();
  // The value of "o" is a temporary `Objeto` closed at once, giving {}.
  vacio.clave("o");
  Objeto(s).cerrar();
  vacio.cerrar();
  EXPECT_EQ(s, R"({"l":[],"o":{}})");
  s.clear();
  Objeto o(s);
  // `real` keeps the decimal point of 2.0, `crudo` inserts "[1]" as is, and `append` after
  // `clave_texto` writes raw text as the value.
  o.real("f", 2.0).crudo("g", "[1]").clave_texto("h\n").append("null");
  o.cerrar();
  EXPECT_EQ(s, R"({"f":2.0,"g":[1],"h\n":null})");
}

TEST(Escritor, NestedValuesMatchTheFrameWriter) {
  std::string s;
  Objeto o(s);
  o.entero("a", -1).lista("b", std::vector<std::uint16_t>{1, 2}).booleano("c", true);
  Arreglo l(o.clave("d"));
  for (int i = 0; i < 2; ++i) {
    // `siguiente` is called before every element, the first included, yet the output has commas
    // only between elements.
    l.siguiente();
    Objeto e(s);
    // An empty optional is written as null, a filled one as its text.
    e.texto("x", "\"q\"").valor("y", std::optional<std::string>{}).valor("z", std::optional<std::string>{"ñ"});
    e.cerrar();
  }
  l.cerrar();
  o.cerrar();
  const Json esperado = {{"a", -1},
                         {"b", {1, 2}},
                         {"c", true},
                         {"d", {{{"x", "\"q\""}, {"y", nullptr}, {"z", "ñ"}}, {{"x", "\"q\""}, {"y", nullptr}, {"z", "ñ"}}}}};
  EXPECT_EQ(s, escribir(esperado));
}

// The check debug builds make on every key.
TEST(Escritor, KeyOrderCheck) {
  constexpr std::string_view declarado[] = {"ip", "clasificacion", "sondeos"};
  struct Caso {
    std::string_view anterior, clave;
    bool declarada, primera, valida;
  };
  // Without a declared list, keys must rise strictly in byte order: "a" then "ab" passes, but "ab"
  // then "a" and repeats fail. With a list, the first key must be its first entry, and each later
  // key must appear after the previous one. For example, "ip" then "sondeos" passes while skipping
  // "clasificacion", and an undeclared key fails.
  const Caso casos[] = {
      {"", "z", false, true, true},        {"a", "b", false, false, true},
      {"b", "a", false, false, false},     {"a", "a", false, false, false},
      {"ab", "a", false, false, false},    {"a", "ab", false, false, true},
      {"", "ip", true, true, true},        {"", "otra", true, true, false},
      {"ip", "sondeos", true, false, true}, {"sondeos", "ip", true, false, false},
      {"ip", "ip", true, false, false},    {"ip", "otra", true, false, false},
  };
  for (const Caso& c : casos)
    EXPECT_EQ(clave_en_orden(c.anterior, c.clave, c.declarada ? std::span(declarado) : std::span<const std::string_view>(),
                             c.primera),
              c.valida)
        << c.anterior << " " << c.clave;
}

struct Registro {
  std::string nombre;
  std::uint64_t cuenta = 0;
  bool activo = false;
  std::vector<std::uint8_t> bits;
};
constexpr auto kCamposPrueba = campos<Registro>(campo("nombre", miembro<&Registro::nombre>),
                                                campo("cuenta", miembro<&Registro::cuenta>),
                                                campo("activo", miembro<&Registro::activo>),
                                                campo("bits", miembro<&Registro::bits>));

// One list of fields gives both orders.
TEST(Escritor, ARecordIsWrittenInDeclaredAndInByteOrder) {
  // Indexes of the names sorted by bytes: activo (2), bits (3), cuenta (1), nombre (0).
  static_assert(kCamposPrueba.por_bytes == std::array<std::size_t, 4>{2, 3, 1, 0});
  const Registro r{"n", 7, true, {1, 255}};
  std::string declarado, ordenado;
  // The object is given the declared names, so its key check follows that order rather than byte
  // order.
  Objeto d(declarado, kCamposPrueba.declarado());
  escribir_declarado<kCamposPrueba>(d, r);
  d.cerrar();
  Objeto o(ordenado);
  escribir_ordenado<kCamposPrueba>(o, r);
  o.cerrar();
  EXPECT_EQ(declarado, R"({"nombre":"n","cuenta":7,"activo":true,"bits":[1,255]})");
  EXPECT_EQ(ordenado, R"({"activo":true,"bits":[1,255],"cuenta":7,"nombre":"n"})");
}

// The boards' shared part: replacing keeps the position, the byte count follows the texts, the
// cut gets what changes.
TEST(Escritor, ABoardListsEntriesWithTheirCutFilled) {
  TableroTexto<int> t;
  // Each text comes with its cut at 5, just after `{"n":`, where the listing inserts the value.
  // `guardar` returns the entry's position and whether it is new.
  EXPECT_EQ(t.guardar("a", 1, {R"({"n":,"x":1})", 5}), std::make_pair(std::size_t{0}, true));
  EXPECT_EQ(t.guardar("b", 2, {R"({"n":})", 5}), std::make_pair(std::size_t{1}, true));
  // Replacing "a" keeps position 0 and reports false.
  EXPECT_EQ(t.guardar("a", 3, {R"({"n":,"x":22})", 5}), std::make_pair(std::size_t{0}, false));
  EXPECT_EQ(t.size(), 2u);
  // Only current texts count: the 13 bytes of the replaced "a" text plus the 6 bytes of "b".
  EXPECT_EQ(t.bytes(), 13u + 6u);
  EXPECT_EQ(*t.buscar("a"), 3);
  EXPECT_EQ(t.buscar("c"), nullptr);
  std::string s;
  // Each entry's text is written in position order with the callback's output at the cut,
  // separated by commas.
  t.listar(s, [](std::string& out, int v) { out += std::to_string(v * 10); });
  EXPECT_EQ(s, R"({"n":30,"x":22},{"n":20})");
  s.clear();
  // This overload first asks the filter about each position and lists only those it accepts.
  t.listar(s, [](std::size_t i) { return i == 1; }, [](std::string& out, int v) { out += std::to_string(v); });
  EXPECT_EQ(s, R"({"n":2})");
}

}  // namespace
}  // namespace marco::json
