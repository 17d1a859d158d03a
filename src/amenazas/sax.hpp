// Two JSON readers that drive the same set of reading rules with parse events, for the threat
// routes that read a request body straight into typed records (no generic value in between):
// Boost.JSON's push parser, fast, and the frame's own parser (nlohmann's SAX), whose verdict and
// fault descriptions are the ones every other JSON route gives. A rule set answers:
//   bool abrir(bool arreglo)       a new array or object; false stops the reading (error() says why)
//   void cerrar()                  the innermost one ends
//   void clave(std::string_view)   an object key
//   void valor(const Escalar&)     a scalar
//   std::string& error()           why the rules stopped the reading
#pragma once

#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "marco/json.hpp"
#include "marco/json_eventos.hpp"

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

template <class Reglas>
struct SaxMarco {
  using Json = nlohmann::json;
  Reglas& r;
  std::string& error;

  bool valor(const Escalar& e) {
    r.valor(e);
    return true;
  }
  bool null() { return valor(Escalar::nulo()); }
  bool boolean(bool b) { return valor(Escalar::booleano(b)); }
  // Only negative integers come here, and "-0".
  bool number_integer(Json::number_integer_t n) { return valor(Escalar::negativo(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return valor(Escalar::sin_signo(n)); }
  bool number_float(Json::number_float_t d, const Json::string_t&) { return valor(Escalar::real(d)); }
  bool string(Json::string_t& s) { return valor(Escalar::texto(s)); }
  bool binary(Json::binary_t&) { return false; }  // never produced by the JSON reader
  bool start_object(std::size_t) { return abrir(false); }
  bool start_array(std::size_t) { return abrir(true); }
  bool end_object() {
    r.cerrar();
    return true;
  }
  bool end_array() {
    r.cerrar();
    return true;
  }
  bool key(Json::string_t& k) {
    r.clave(k);
    return true;
  }
  bool abrir(bool arreglo) {
    if (r.abrir(arreglo)) return true;
    if (error.empty()) error = std::move(r.error());
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) {
      std::string_view t = ex.what();
      // Drop the library's "[json.exception.parse_error.101] " tag, as the frame does.
      if (!t.empty() && t.front() == '[') {
        if (auto fin = t.find("] "); fin != std::string_view::npos) t.remove_prefix(fin + 2);
      }
      error = t;
    }
    return false;
  }
};

namespace bj = boost::json;

template <class Reglas>
class ManejadorBoost : public marco::json::SinLimitesDeTamano {
 public:
  explicit ManejadorBoost(Reglas& r) : r_(r) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code& ec) { return abrir(true, ec); }
  bool on_array_end(std::size_t, bj::error_code&) {
    r_.cerrar();
    return true;
  }
  bool on_object_begin(bj::error_code& ec) { return abrir(false, ec); }
  bool on_object_end(std::size_t, bj::error_code&) {
    r_.cerrar();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    partes_.parte(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) { return valor(Escalar::texto(completo(s))); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    partes_.parte(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    r_.clave(completo(s));
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    return valor(i < 0 ? Escalar::negativo(i) : Escalar::sin_signo(static_cast<std::uint64_t>(i)));
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) { return valor(Escalar::sin_signo(u)); }
  bool on_double(double d, bj::string_view, bj::error_code& ec) {
    if (!std::isfinite(d)) {  // the frame's parser refuses numbers out of range
      ec = bj::error::exponent_overflow;
      return false;
    }
    return valor(Escalar::real(d));
  }
  bool on_bool(bool b, bj::error_code&) { return valor(Escalar::booleano(b)); }
  bool on_null(bj::error_code&) { return valor(Escalar::nulo()); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool valor(const Escalar& e) {
    r_.valor(e);
    return true;
  }
  bool abrir(bool arreglo, bj::error_code& ec) {
    if (r_.abrir(arreglo)) return true;
    ec = bj::error::too_deep;
    return false;
  }
  std::string_view completo(bj::string_view ultimo) { return partes_.completo(ultimo); }

  Reglas& r_;
  marco::json::TextoEnPartes partes_;
};

}  // namespace detalle

// The frame's parser. True when the text is well-formed and the rules never stopped it;
// otherwise `error` holds the description the frame's reader gives for the same text.
template <class Reglas>
bool recorrer_marco(std::string_view texto, Reglas& r, std::string& error) {
  detalle::SaxMarco<Reglas> sax{r, error};
  const bool ok = nlohmann::json::sax_parse(texto.begin(), texto.end(), &sax, nlohmann::detail::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok && error.empty()) error = "invalid JSON";
  return ok;
}

// Boost.JSON's push parser: true only for text it reads whole without a fault and that the rules
// never stopped. Its verdict on anything else is not the frame's: read such text again with
// recorrer_marco. A leading byte-order mark, which the frame's parser skips, is skipped here too.
template <class Reglas>
bool recorrer_rapido(std::string_view texto, Reglas& r) {
  namespace bj = boost::json;
  if (texto.starts_with("\xEF\xBB\xBF")) texto.remove_prefix(3);
  bj::parse_options opciones;  // strict JSON: no comments, no trailing commas, valid UTF-8 only
  opciones.max_depth = static_cast<std::size_t>(-1);  // the rules hold the frame's limit
  bj::basic_parser<detalle::ManejadorBoost<Reglas>> p(opciones, r);
  bj::error_code ec;
  const std::size_t leidos = p.write_some(false, texto.data(), texto.size(), ec);
  return !ec && p.done() && leidos == texto.size();
}

}  // namespace amenazas::sax
