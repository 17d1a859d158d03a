#include "marco/texto_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "marco/json.hpp"

namespace marco::texto_json {

namespace {

// Length of the well-formed UTF-8 sequence that starts at `p` (strict: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
std::size_t largo_utf8(const unsigned char* p, const unsigned char* fin) {
  const unsigned char c = p[0];
  std::size_t n;
  unsigned char min2 = 0x80, max2 = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) min2 = 0xA0;
    if (c == 0xED) max2 = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) min2 = 0x90;
    if (c == 0xF4) max2 = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(fin - p) < n) return 0;
  if (p[1] < min2 || p[1] > max2) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

// 0: copied as it is; 1: escaped; 2: the start of a multi-byte UTF-8 sequence (or a fault).
constexpr auto kClase = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// The first byte at or after `p` that is not copied as it is. Eight bytes at a time while none
// of them is a control character, a quote, a backslash or non-ASCII (the common case).
const unsigned char* avanzar_simple(const unsigned char* p, const unsigned char* fin) {
  constexpr std::uint64_t kUnos = 0x0101010101010101ULL, kAltos = 0x8080808080808080ULL;
  constexpr auto algun_cero = [](std::uint64_t v) { return (v - kUnos) & ~v & kAltos; };
  while (fin - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t especial = (x & kAltos) | algun_cero(x ^ (kUnos * '"')) | algun_cero(x ^ (kUnos * '\\')) |
                                   ((x - kUnos * 0x20) & ~x & kAltos);
    if (especial) break;
    p += 8;
  }
  while (p < fin && kClase[*p] == 0) ++p;
  return p;
}

}  // namespace

// The program's one string escaper: quotes, backslashes and control characters escaped as the
// frame's writer does (\b \f \n \r \t, else \u00xx), UTF-8 copied as it is. Text that is
// not UTF-8 goes through the frame's writer, which puts U+FFFD in place of each fault.
void texto(std::string& s, std::string_view t) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  const auto* fin = p + t.size();
  p = avanzar_simple(p, fin);
  const std::size_t inicio = s.size();
  if (p == fin) {  // nothing to escape: the quotes and the text in one step
    s.resize(inicio + t.size() + 2);
    char* d = s.data() + inicio;
    *d = '"';
    if (!t.empty()) std::memcpy(d + 1, t.data(), t.size());  // an empty view may hold no pointer
    d[t.size() + 1] = '"';
    return;
  }
  s.push_back('"');
  const auto* tramo = reinterpret_cast<const unsigned char*>(t.data());  // start of the bytes not yet copied
  while (p < fin) {
    p = avanzar_simple(p, fin);
    if (p == fin) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t n = largo_utf8(p, fin);
      if (n == 0) {
        s.resize(inicio);
        s.append(marco::json::escribir(nlohmann::json(std::string(t))));
        return;
      }
      p += n;
      continue;
    }
    s.append(reinterpret_cast<const char*>(tramo), static_cast<std::size_t>(p - tramo));
    switch (c) {
      case '"': s.append("\\\""); break;
      case '\\': s.append("\\\\"); break;
      case '\b': s.append("\\b"); break;
      case '\f': s.append("\\f"); break;
      case '\n': s.append("\\n"); break;
      case '\r': s.append("\\r"); break;
      case '\t': s.append("\\t"); break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        s.append(u, sizeof u);
      }
    }
    tramo = ++p;
  }
  s.append(reinterpret_cast<const char*>(tramo), static_cast<std::size_t>(p - tramo));
  s.push_back('"');
}

void entero_sin_signo(std::string& s, std::uint64_t n) {
  char b[24];
  auto [fin, ec] = std::to_chars(b, b + sizeof b, n);
  s.append(b, fin);
}

void entero_con_signo(std::string& s, std::int64_t n) {
  char b[24];
  auto [fin, ec] = std::to_chars(b, b + sizeof b, n);
  s.append(b, fin);
}

void real(std::string& s, double d) { s.append(marco::json::escribir(nlohmann::json(d))); }

void lista(std::string& s, const std::vector<std::string>& v) {
  s.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s.push_back(',');
    texto(s, v[i]);
  }
  s.push_back(']');
}

void Canonico::antes() {
  if (marcos_.empty() || !marcos_.back().arreglo) return;  // members get their comma with the key
  if (!marcos_.back().primero) out_.push_back(',');
  marcos_.back().primero = false;
}

void Canonico::despues() {
  if (!marcos_.empty() && !marcos_.back().arreglo) marcos_.back().miembros.back().hasta = static_cast<std::uint32_t>(out_.size());
}

void Canonico::nulo() {
  antes();
  out_.append("null");
  despues();
}

void Canonico::booleano(bool b) {
  antes();
  out_.append(b ? "true" : "false");
  despues();
}

void Canonico::sin_signo(std::uint64_t n) {
  antes();
  entero_sin_signo(out_, n);
  despues();
}

void Canonico::con_signo(std::int64_t n) {
  antes();
  entero_con_signo(out_, n);
  despues();
}

void Canonico::real(double d) {
  antes();
  texto_json::real(out_, d);
  despues();
}

void Canonico::cadena(std::string_view t) {
  antes();
  texto(out_, t);
  despues();
}

void Canonico::abrir(bool arreglo) {
  antes();
  out_.push_back(arreglo ? '[' : '{');
  Marco m;
  m.arreglo = arreglo;
  m.inicio = out_.size();
  marcos_.push_back(std::move(m));
}

void Canonico::clave(std::string_view k) {
  Marco& m = marcos_.back();
  if (!m.primero) out_.push_back(',');
  m.primero = false;
  Miembro x{static_cast<std::uint32_t>(claves_.size()), static_cast<std::uint32_t>(k.size()),
            static_cast<std::uint32_t>(out_.size()), 0};
  claves_.append(k);
  if (!m.miembros.empty() && !(clave_de(m.miembros.back()) < k)) m.ordenado = false;
  m.miembros.push_back(x);
  texto(out_, k);
  out_.push_back(':');
}

void Canonico::cerrar() {
  Marco& m = marcos_.back();
  if (!m.arreglo && !m.ordenado) reordenar(m);
  out_.push_back(m.arreglo ? ']' : '}');
  marcos_.pop_back();
  despues();
}

// Members in key order (byte order, as the generic value's map), each key once with the value it
// was given last; the members' texts are moved, not written again.
void Canonico::reordenar(Marco& m) {
  std::vector<std::uint32_t> orden(m.miembros.size());
  for (std::uint32_t i = 0; i < orden.size(); ++i) orden[i] = i;
  std::stable_sort(orden.begin(), orden.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return clave_de(m.miembros[a]) < clave_de(m.miembros[b]); });
  std::string nuevo;
  nuevo.reserve(out_.size() - m.inicio);
  for (std::size_t i = 0; i < orden.size(); ++i) {
    const Miembro& x = m.miembros[orden[i]];
    if (i + 1 < orden.size() && clave_de(m.miembros[orden[i + 1]]) == clave_de(x)) continue;  // a later one wins
    if (!nuevo.empty()) nuevo.push_back(',');
    nuevo.append(out_, x.desde, x.hasta - x.desde);
  }
  out_.resize(m.inicio);
  out_.append(nuevo);
}

}  // namespace marco::texto_json
