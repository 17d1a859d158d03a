// A set of reading rules driven by parse events, from either parser: Boost.JSON's push parser
// (fast; the hot bodies) or the frame's own parser (nlohmann's SAX), whose verdict and fault
// descriptions are those of every other JSON route. Both hold the nesting limit and join the
// texts given in parts here, so a rule set only reads values. A rule set answers:
//   void abrir(bool arreglo)        a new array or object, within the nesting limit
//   void cerrar()                   the innermost one ends
//   void clave(std::string_view)    an object key, whole
//   void texto(std::string_view)    a string, whole
//   void sin_signo(std::uint64_t)   an integer without a minus sign
//   void con_signo(std::int64_t)    an integer with one: negative, or "-0" from the frame's parser
//   void real(double)               any other number (finite)
//   void booleano(bool), void nulo()
// The views are valid during the call only.
#pragma once

#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "marco/json.hpp"
#include "marco/json_eventos.hpp"

namespace marco::json {

namespace bj = boost::json;

// The rule set and the nesting depth both handlers keep: a level opens only within the limit.
template <class Reglas>
class Niveles {
 public:
  explicit Niveles(Reglas& r) : r_(r) {}
  bool abrir(bool arreglo) {
    if (!cabe_otro_nivel(profundidad_)) return false;
    ++profundidad_;
    r_.abrir(arreglo);
    return true;
  }
  bool cerrar() {
    --profundidad_;
    r_.cerrar();
    return true;
  }

 private:
  Reglas& r_;
  std::size_t profundidad_ = 0;
};

// The push parser's handler over a rule set.
template <class Reglas>
class ManejadorBoost : public SinLimitesDeTamano {
 public:
  explicit ManejadorBoost(Reglas& r) : r_(r), niveles_(r) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code& ec) { return abrir(true, ec); }
  bool on_array_end(std::size_t, bj::error_code&) { return niveles_.cerrar(); }
  bool on_object_begin(bj::error_code& ec) { return abrir(false, ec); }
  bool on_object_end(std::size_t, bj::error_code&) { return niveles_.cerrar(); }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    partes_.parte(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    r_.texto(partes_.completo(s));
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    partes_.parte(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    r_.clave(partes_.completo(s));
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    if (i < 0) r_.con_signo(i);
    else r_.sin_signo(static_cast<std::uint64_t>(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    r_.sin_signo(u);
    return true;
  }
  bool on_double(double d, bj::string_view, bj::error_code& ec) {
    if (!std::isfinite(d)) {  // the frame's parser refuses numbers out of range
      ec = bj::error::exponent_overflow;
      return false;
    }
    r_.real(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    r_.booleano(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    r_.nulo();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool abrir(bool arreglo, bj::error_code& ec) {
    if (niveles_.abrir(arreglo)) return true;
    ec = bj::error::too_deep;
    return false;
  }

  Reglas& r_;
  Niveles<Reglas> niveles_;
  TextoEnPartes partes_;
};

// The frame parser's SAX handler over a rule set; `error` gets the fault's description.
template <class Reglas>
class ManejadorSax {
 public:
  using Json = nlohmann::json;
  ManejadorSax(Reglas& r, std::string& error) : r_(r), error_(error), niveles_(r) {}

  bool null() {
    r_.nulo();
    return true;
  }
  bool boolean(bool b) {
    r_.booleano(b);
    return true;
  }
  // Only negative integers come here, and "-0".
  bool number_integer(Json::number_integer_t n) {
    r_.con_signo(n);
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    r_.sin_signo(n);
    return true;
  }
  bool number_float(Json::number_float_t d, const Json::string_t&) {
    r_.real(d);
    return true;
  }
  bool string(Json::string_t& s) {
    r_.texto(s);
    return true;
  }
  bool binary(Json::binary_t&) { return false; }  // never produced by the JSON reader
  bool start_object(std::size_t) { return abrir(false); }
  bool start_array(std::size_t) { return abrir(true); }
  bool end_object() { return niveles_.cerrar(); }
  bool end_array() { return niveles_.cerrar(); }
  bool key(Json::string_t& k) {
    r_.clave(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = sin_etiqueta(ex.what());
    return false;
  }

 private:
  bool abrir(bool arreglo) {
    if (niveles_.abrir(arreglo)) return true;
    error_ = fallo_profundidad();
    return false;
  }

  Reglas& r_;
  std::string& error_;
  Niveles<Reglas> niveles_;
};

// Boost.JSON's push parser: true only for text it reads whole without a fault. Its verdict on
// anything else is not the frame's: read such text again with recorrer_sax. A leading
// byte-order mark, which the frame's parser skips, is skipped here too.
template <class Reglas>
bool recorrer_boost(std::string_view texto, Reglas& r) {
  if (texto.starts_with("\xEF\xBB\xBF")) texto.remove_prefix(3);
  bj::parse_options opciones;  // strict JSON: no comments, no trailing commas, valid UTF-8 only
  opciones.max_depth = kProfundidadMaxima + 1;  // the handler refuses deeper first
  bj::basic_parser<ManejadorBoost<Reglas>> p(opciones, r);
  bj::error_code ec;
  const std::size_t leidos = p.write_some(false, texto.data(), texto.size(), ec);
  return !ec && p.done() && leidos == texto.size();
}

// The frame's parser. True when the text is well-formed within the nesting limit; otherwise
// `error` holds the description the frame's reader gives for the same text.
template <class Reglas>
bool recorrer_sax(std::string_view texto, Reglas& r, std::string& error) {
  ManejadorSax<Reglas> sax(r, error);
  const bool ok = nlohmann::json::sax_parse(texto.begin(), texto.end(), &sax, nlohmann::detail::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok && error.empty()) error = "invalid JSON";
  return ok;
}

}  // namespace marco::json
