#include "marco/texto_json.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "marco/json.hpp"

namespace marco::texto_json {

void texto(std::string& s, std::string_view t) {
  bool simple = true;
  for (const char c : t) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
      simple = false;
      break;
    }
  }
  if (simple) {
    s.push_back('"');
    s.append(t);
    s.push_back('"');
  } else {
    s.append(marco::json::escribir(nlohmann::json(std::string(t))));
  }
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
  out_.append(marco::json::escribir(nlohmann::json(d)));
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
