// The threat routes' rule sets that read a request body straight into typed records (no generic
// value in between) take each scalar as one Escalar, whatever its type; the frame's two readers
// (marco/json_reglas.hpp) drive them. A rule set answers:
//   void abrir(bool arreglo)       a new array or object (the readers hold the nesting limit)
//   void cerrar()                  the innermost one ends
//   void clave(std::string_view)   an object key
//   void valor(const Escalar&)     a scalar
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "marco/json.hpp"
#include "marco/json_reglas.hpp"

namespace amenazas::sax {

// One scalar as the frame's parser classifies it: non-negative integers are unsigned, negative
// ones signed, anything else a number reads as a float.
struct Escalar {
  enum class Tipo : std::uint8_t { nulo, booleano, sin_signo, negativo, real, texto };
  Tipo tipo = Tipo::nulo;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
  std::string_view s;

  static Escalar nulo() { return {}; }
  static Escalar booleano(bool v) {
    Escalar e;
    e.tipo = Tipo::booleano;
    e.b = v;
    return e;
  }
  static Escalar sin_signo(std::uint64_t v) {
    Escalar e;
    e.tipo = Tipo::sin_signo;
    e.u = v;
    return e;
  }
  static Escalar negativo(std::int64_t v) {
    Escalar e;
    e.tipo = Tipo::negativo;
    e.i = v;
    return e;
  }
  static Escalar real(double v) {
    Escalar e;
    e.tipo = Tipo::real;
    e.d = v;
    return e;
  }
  static Escalar texto(std::string_view v) {
    Escalar e;
    e.tipo = Tipo::texto;
    e.s = v;
    return e;
  }

  // The generic value, for the frame's conversions and fault descriptions.
  marco::json::Json json() const {
    switch (tipo) {
      case Tipo::nulo: return nullptr;
      case Tipo::booleano: return b;
      case Tipo::sin_signo: return u;
      case Tipo::negativo: return i;
      case Tipo::real: return d;
      case Tipo::texto: return std::string(s);
    }
    return nullptr;
  }
};

namespace detalle {

// The frame readers' typed events as one Escalar each.
template <class Reglas>
struct PorEscalar {
  Reglas& r;

  void abrir(bool arreglo) { r.abrir(arreglo); }
  void cerrar() { r.cerrar(); }
  void clave(std::string_view k) { r.clave(k); }
  void texto(std::string_view s) { r.valor(Escalar::texto(s)); }
  void sin_signo(std::uint64_t u) { r.valor(Escalar::sin_signo(u)); }
  void con_signo(std::int64_t i) { r.valor(Escalar::negativo(i)); }
  void real(double d) { r.valor(Escalar::real(d)); }
  void booleano(bool b) { r.valor(Escalar::booleano(b)); }
  void nulo() { r.valor(Escalar::nulo()); }
};

}  // namespace detalle

// The frame's parser. True when the text is well-formed within the nesting limit; otherwise
// `error` holds the description the frame's reader gives for the same text.
template <class Reglas>
bool recorrer_marco(std::string_view texto, Reglas& r, std::string& error) {
  detalle::PorEscalar<Reglas> p{r};
  return marco::json::recorrer_sax(texto, p, error);
}

// Boost.JSON's push parser: true only for text it reads whole without a fault. Its verdict on
// anything else is not the frame's: read such text again with recorrer_marco.
template <class Reglas>
bool recorrer_rapido(std::string_view texto, Reglas& r) {
  detalle::PorEscalar<Reglas> p{r};
  return marco::json::recorrer_boost(texto, p);
}

}  // namespace amenazas::sax
