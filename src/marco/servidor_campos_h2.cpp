#include "marco/servidor_campos_h2.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "marco/ascii.hpp"

namespace marco::conexion {
namespace {

// The marks a head's fields leave (1 << 5 is CamposH2::kRegular).
enum : std::uint16_t {
  kMetodo = 1 << 0,
  kCamino = 1 << 1,
  kEsquema = 1 << 2,
  kAutoridad = 1 << 3,
  kHost = 1 << 4,
  kConnect = 1 << 6,
  kOptions = 1 << 7,
  kDesdeRaiz = 1 << 8,  // :path starts with '/'
  kAsterisco = 1 << 9,  // :path is "*"
  kEsquemaHttp = 1 << 10,
  kLargo = 1 << 11,  // content-length
};

using Tabla = std::array<std::uint8_t, 256>;

constexpr bool es_token(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

template <class F>
constexpr Tabla tabla(F f) {
  Tabla t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = f(static_cast<unsigned char>(c));
  return t;
}

// Names: tokens in lower case. Values: no control character but HTAB, no DEL. Paths: the same
// without space and HTAB. Methods: tokens. Authorities: what a URI's authority may hold.
constexpr Tabla kNombreT = tabla([](unsigned char c) { return es_token(c) && !(c >= 'A' && c <= 'Z'); });
constexpr Tabla kValorT = tabla([](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
constexpr Tabla kCaminoT = tabla([](unsigned char c) { return c > 0x20 && c != 0x7f; });
constexpr Tabla kMetodoT = tabla(es_token);
constexpr Tabla kAutoridadT = tabla([](unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!$%&'()*+,-.:;=@[]_~").find(static_cast<char>(c)) != std::string_view::npos;
});

constexpr bool es_letra(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every byte in the table; four at a time without a branch per byte (fields are short, and this
// runs for each of them).
bool todos(const Tabla& t, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned ok = 1;
  for (; n >= 4; n -= 4, p += 4) ok &= t[p[0]] & t[p[1]] & t[p[2]] & t[p[3]];
  for (; n > 0; --n, ++p) ok &= t[*p];
  return ok != 0;
}

bool valor_valido(std::string_view v) {
  if (v.empty()) return true;
  if (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t') return false;
  // Eight bytes at a time: none below 0x20 and none 0x7f is the usual case; a word with either
  // (a tab, or a byte to refuse) is looked at byte by byte.
  constexpr std::uint64_t kUnos = 0x0101010101010101ULL, kAltos = 0x8080808080808080ULL;
  const char* p = v.data();
  std::size_t n = v.size();
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t del = x ^ (kUnos * 0x7f);
    if ((((x - kUnos * 0x20) & ~x) | ((del - kUnos) & ~del)) & kAltos) {
      if (!todos(kValorT, std::string_view(p, 8))) return false;
    }
  }
  return todos(kValorT, std::string_view(p, n));
}

bool esquema_valido(std::string_view v) {
  if (v.empty() || !es_letra(static_cast<unsigned char>(v[0]))) return false;
  for (unsigned char c : v.substr(1))
    if (!(es_letra(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  return true;
}

// Digits only, at most 2^63 - 1.
std::optional<std::uint64_t> largo_de(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (static_cast<std::uint64_t>(INT64_MAX) - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

ClaseCampo CamposH2::clasificar(std::string_view n, std::string_view v, bool nombre_valido) {
  constexpr ClaseCampo kMal{};
  auto clase = [](CampoH2 t, std::uint16_t una_vez = 0, std::uint16_t marcas = 0) {
    return ClaseCampo{.tipo = t, .pseudo = false, .largo = false, .una_vez = una_vez, .marcas = marcas};
  };
  if (n.empty()) return kMal;
  if (n[0] == ':') {
    // Only the four names below are valid: matching one of them checks the name. Each comes
    // once, with a value of its own grammar.
    ClaseCampo c = kMal;
    switch (n.size()) {
      case 5:
        return n == ":path" ? clasificar_camino(v) : kMal;
      case 7:
        if (n == ":method") {
          if (v.empty() || !todos(kMetodoT, v)) return kMal;
          c = clase(CampoH2::metodo, kMetodo, v == "CONNECT" ? kConnect : v == "OPTIONS" ? kOptions : 0);
          c.metodo = metodo_desde(v);
        } else if (n == ":scheme") {
          if (!esquema_valido(v)) return kMal;
          const bool http = igual_sin_caso(v, "http") || igual_sin_caso(v, "https");
          c = clase(CampoH2::esquema, kEsquema, http ? kEsquemaHttp : 0);
        } else {
          return kMal;
        }
        break;
      case 10:
        if (n != ":authority" || !todos(kAutoridadT, v)) return kMal;
        c = clase(CampoH2::autoridad, kAutoridad);
        break;
      default:
        return kMal;
    }
    c.pseudo = true;
    return c;
  }
  if (!nombre_valido && !todos(kNombreT, n)) return kMal;
  switch (n.size()) {
    case 2:
      if (n == "te") return igual_sin_caso(v, "trailers") ? clase(CampoH2::otro) : kMal;
      break;
    case 4:
      if (n == "host") return todos(kAutoridadT, v) ? clase(CampoH2::otro, kHost) : kMal;
      break;
    case 7:
      if (n == "upgrade") return kMal;
      break;
    case 10:
      if (n == "connection" || n == "keep-alive") return kMal;
      break;
    case 12:
      if (n == "content-type") return valor_valido(v) ? clase(CampoH2::tipo) : kMal;
      break;
    case 14:
      if (n == "content-length") {
        ClaseCampo c = clase(CampoH2::otro, kLargo);
        c.largo = true;
        return c;
      }
      break;
    case 16:
      if (n == "proxy-connection") return kMal;
      break;
    case 17:
      if (n == "transfer-encoding") return kMal;
      break;
  }
  return valor_valido(v) ? clase(CampoH2::otro) : kMal;
}

ClaseCampo CamposH2::clasificar_camino(std::string_view v) {
  if (v.empty() || !todos(kCaminoT, v)) return {};
  return {.tipo = CampoH2::camino,
          .pseudo = true,
          .largo = false,
          .una_vez = kCamino,
          .marcas = static_cast<std::uint16_t>(v[0] == '/' ? kDesdeRaiz : v == "*" ? kAsterisco : 0)};
}

bool CamposH2::leer_largo(std::string_view v, std::optional<std::uint64_t>& largo) {
  largo = largo_de(v);
  return largo.has_value();
}

bool CamposH2::cabeza_completa() const {
  if (vistos_ & kConnect) return !(vistos_ & (kEsquema | kCamino)) && (vistos_ & kAutoridad);
  if ((vistos_ & (kMetodo | kCamino | kEsquema)) != (kMetodo | kCamino | kEsquema)) return false;
  if (!(vistos_ & (kAutoridad | kHost))) return false;
  // An http(s) target is a path from the root, or "*" for OPTIONS.
  return !(vistos_ & kEsquemaHttp) || (vistos_ & kDesdeRaiz) || ((vistos_ & kOptions) && (vistos_ & kAsterisco));
}

CamposConocidos::~CamposConocidos() {
  for (const Par& p : pares_) {
    if (!p.valor) continue;
    nghttp2_rcbuf_decref(p.nombre);
    nghttp2_rcbuf_decref(p.valor);
  }
}

void CamposConocidos::anotar(nghttp2_rcbuf* nombre, nghttp2_rcbuf* valor, const ClaseCampo& clase, std::size_t bytes) {
  if (bytes > kLargoMaximo) return;
  Par* p = &pares_[2 * conjunto(valor)];
  nghttp2_rcbuf_incref(nombre);
  nghttp2_rcbuf_incref(valor);
  if (p[1].valor) {
    nghttp2_rcbuf_decref(p[1].nombre);
    nghttp2_rcbuf_decref(p[1].valor);
  }
  p[1] = p[0];
  p[0] = {nombre, valor, {clase, static_cast<std::uint16_t>(bytes)}};
}

}  // namespace marco::conexion
