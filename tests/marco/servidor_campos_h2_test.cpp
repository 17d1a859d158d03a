// The frame's HTTP/2 field checks against nghttp2's own checks of the same grammars, byte by byte.
#include "marco/servidor_campos_h2.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <string>

namespace marco::conexion {
namespace {

const auto* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A field checked and applied, as the connection does with a field it sees for the first time.
CampoH2 campo(CamposH2& c, std::string_view n, std::string_view v, bool remolque, std::optional<std::uint64_t>& largo) {
  return c.aplicar(CamposH2::clasificar(n, v), v, remolque, largo);
}

bool vale(CamposH2& c, std::string_view n, std::string_view v, std::optional<std::uint64_t>& largo, bool remolque = false) {
  return campo(c, n, v, remolque, largo) != CampoH2::malformado;
}

// A head with `nombre: valor` after the four pseudo-header fields, or with `valor` as the value
// of the pseudo-header field `nombre`.
bool acepta(const std::string& nombre, const std::string& valor) {
  CamposH2 c;
  std::optional<std::uint64_t> largo;
  const std::pair<std::string, std::string> base[] = {
      {":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/p"}};
  bool ok = true;
  for (const auto& [n, v] : base) ok = ok && vale(c, n, n == nombre ? valor : v, largo);
  if (nombre[0] != ':') ok = ok && vale(c, nombre, valor, largo);
  return ok;
}

TEST(CamposH2, EveryByteAsNghttp2JudgesIt) {
  for (int b = 0; b < 256; ++b) {
    const std::string x(1, static_cast<char>(b));
    const std::string nombre = "x" + x + "y", valor = "a" + x + "b", camino = "/" + x, metodo = "G" + x,
                      autoridad = "a" + x;
    EXPECT_EQ(acepta(nombre, "v"), nghttp2_check_header_name(bytes(nombre), nombre.size()) != 0) << b;
    EXPECT_EQ(acepta("x-v", valor), nghttp2_check_header_value_rfc9113(bytes(valor), valor.size()) != 0) << b;
    EXPECT_EQ(acepta(":path", camino), nghttp2_check_path(bytes(camino), camino.size()) != 0) << b;
    EXPECT_EQ(acepta(":method", metodo), nghttp2_check_method(bytes(metodo), metodo.size()) != 0) << b;
    EXPECT_EQ(acepta(":authority", autoridad), nghttp2_check_authority(bytes(autoridad), autoridad.size()) != 0) << b;
  }
  // Spaces and tabs at either end of a value; a whole value of them.
  for (const std::string v : {" a", "a ", "\ta", "a\t", " ", "\t", "a b", "a\tb", ""})
    EXPECT_EQ(acepta("x-v", v), nghttp2_check_header_value_rfc9113(bytes(v), v.size()) != 0) << '"' << v << '"';
}

TEST(CamposH2, ContentLengthIsDigitsAndOnce) {
  const struct {
    const char* valor;
    std::optional<std::uint64_t> largo;
  } casos[] = {{"0", 0}, {"691", 691}, {"9223372036854775807", 9223372036854775807ULL}, {"9223372036854775808", {}},
               {"", {}}, {"+1", {}}, {"1 ", {}}, {"0x10", {}}};
  for (const auto& caso : casos) {
    CamposH2 c;
    std::optional<std::uint64_t> largo;
    EXPECT_EQ(vale(c, "content-length", caso.valor, largo), caso.largo.has_value()) << caso.valor;
    if (caso.largo) {
      EXPECT_EQ(largo, caso.largo) << caso.valor;
    }
  }
  CamposH2 c;
  std::optional<std::uint64_t> largo;
  ASSERT_TRUE(vale(c, "content-length", "3", largo));
  EXPECT_FALSE(vale(c, "content-length", "3", largo));
}

TEST(CamposH2, TrailersHoldNoPseudoHeaderFields) {
  CamposH2 c;
  std::optional<std::uint64_t> largo;
  EXPECT_TRUE(vale(c, "x-suma", "abc", largo, true));
  EXPECT_FALSE(vale(c, ":path", "/p", largo, true));
}

// A field's class, once its bytes are known, is applied again as it stands: where a field stands,
// how often it comes and its content-length's number are judged each time.
TEST(CamposH2, AKnownClassStillObeysOrderAndRepetition) {
  std::optional<std::uint64_t> largo;
  const ClaseCampo camino = CamposH2::clasificar(":path", "/p"), metodo = CamposH2::clasificar(":method", "OPTIONS"),
                   aceptar = CamposH2::clasificar("accept", "*/*"), largo_c = CamposH2::clasificar("content-length", "3");
  {
    CamposH2 c;
    ASSERT_EQ(c.aplicar(camino, "/p", false, largo), CampoH2::camino);
    EXPECT_EQ(c.aplicar(camino, "/p", false, largo), CampoH2::malformado);
  }
  {
    CamposH2 c;
    ASSERT_EQ(c.aplicar(aceptar, "*/*", false, largo), CampoH2::otro);
    EXPECT_EQ(c.aplicar(metodo, "OPTIONS", false, largo), CampoH2::malformado);
  }
  {
    CamposH2 c;
    EXPECT_EQ(c.aplicar(camino, "/p", true, largo), CampoH2::malformado);  // in trailers
    EXPECT_EQ(c.aplicar(largo_c, "x", false, largo), CampoH2::malformado);
  }
  CamposH2 c;
  EXPECT_EQ(c.aplicar(metodo, "OPTIONS", false, largo), CampoH2::metodo);
  EXPECT_EQ(campo(c, ":path", "*", false, largo), CampoH2::camino);
  EXPECT_EQ(campo(c, ":scheme", "http", false, largo), CampoH2::esquema);
  EXPECT_EQ(campo(c, "host", "a", false, largo), CampoH2::otro);
  EXPECT_EQ(campo(c, "content-type", "text/plain", false, largo), CampoH2::tipo);
  EXPECT_EQ(c.aplicar(largo_c, "3", false, largo), CampoH2::otro);
  EXPECT_EQ(largo, 3u);
  EXPECT_TRUE(c.cabeza_completa());  // OPTIONS * with host
  EXPECT_EQ(campo(c, "host", "a", false, largo), CampoH2::malformado);
  EXPECT_EQ(c.aplicar(largo_c, "3", false, largo), CampoH2::malformado);
}

}  // namespace
}  // namespace marco::conexion
