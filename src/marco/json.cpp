/*
 * Parses JSON text into a Documento through nlohmann's SAX interface, with Constructor as the
 * event handler, and converts the result into C++ values. Constructor keeps the open kept arrays
 * and objects in pila_, and their forms beside them in marcos_. Subtrees a Forma drops are only
 * counted in saltar_. Values kept as text go to a Canonico until they close, then are stored as a
 * binary value without subtype. A registro array that was cut short gets a trailing binary whose
 * subtype is the full length, which longitud reads back. LectorRegistro reads record fields by
 * declared index, keeps the first fault and reports it from fin().
 */
#include "marco/json.hpp"

#include <charconv>
#include <cmath>

#include "marco/json_eventos.hpp"
#include "marco/texto_json.hpp"

namespace marco::json {
namespace {

// Forms of the parts a registro form does not name, and of the whole value without a form (a
// registro given as `resto` names nothing: such members are kept empty).
const Forma& forma_de_tipo(Forma::Tipo t) {
  // Indexed by the enum's numeric value, so the order must match Tipo's declaration order;
  // escalar, for instance, is entry 1.
  static const Forma formas[] = {Forma::de(Forma::Tipo::completa), Forma::de(Forma::Tipo::escalar),
                                 Forma::de(Forma::Tipo::texto), Forma::de(Forma::Tipo::registro)};
  return formas[static_cast<int>(t)];
}

// Builds the value like nlohmann's own DOM parser, and also notes keys given twice, bounds the
// nesting and keeps the fault description instead of throwing. A form decides what is built:
// parts it drops are skipped (their nesting still counted), parts it keeps as text go to a
// canonical writer until they close.
class Constructor {
 public:
  // Without a form the root is completa, so everything is built as a plain parse would build it.
  Constructor(Documento& doc, const Forma* forma)
      : doc_(doc), raiz_(forma ? forma : &forma_de_tipo(Forma::Tipo::completa)) {}

  bool null() { return escalar(nullptr); }
  bool boolean(bool b) { return escalar(b); }
  bool number_integer(Json::number_integer_t n) { return escalar(n); }
  bool number_unsigned(Json::number_unsigned_t n) { return escalar(n); }
  bool number_float(Json::number_float_t n, const Json::string_t&) { return escalar(n); }
  bool string(Json::string_t& s) { return escalar(std::move(s)); }
  bool binary(Json::binary_t&) { return false; }  // never produced by the JSON reader

  bool start_object(std::size_t) { return abrir(Json::value_t::object); }
  bool start_array(std::size_t) { return abrir(Json::value_t::array); }
  bool end_object() { return cerrar(); }
  bool end_array() { return cerrar(); }

  bool key(Json::string_t& k) {
    // Keys inside a dropped subtree or inside a text value never reach the document.
    if (saltar_) return true;
    if (texto_) {
      texto_->clave(k);
      return true;
    }
    // siguiente_ is read by forma_siguiente for the value that follows; nullptr there makes that
    // value skipped.
    siguiente_ = forma_de_miembro(*marcos_.back().forma, k);
    if (!siguiente_) return true;  // a member the form drops
    Json& objeto = *pila_.back();
    auto& mapa = *objeto.get_ptr<Json::object_t*>();
    auto [it, nueva] = mapa.try_emplace(std::move(k));
    // For {"a":1,"a":2} the map's address gets the note "a", and the earlier value is freed with
    // its nested notes, so 2 ends up stored.
    if (!nueva) {
      doc_.duplicados[&mapa].push_back(it->first);
      olvidar(it->second);
      it->second = nullptr;  // the last occurrence wins
    }
    miembro_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Only the first description is kept; returning false stops the parse.
    if (error_.empty()) error_ = sin_etiqueta(ex.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Marco {
    const Forma* forma;
    std::size_t elementos = 0;  // arrays: elements so far
  };

  static const Forma* forma_de_miembro(const Forma& objeto, std::string_view k) {
    // Only completa and registro forms are ever pushed on marcos_, so a non-registro parent here
    // is completa and its members are built whole.
    if (objeto.tipo != Forma::Tipo::registro) return &objeto;  // completa: all of it
    for (const auto& [nombre, f] : objeto.campos)
      if (nombre == k) return &f;
    // A registro with resto escalar gives an unnamed key "x" the escalar form; without resto the
    // member is dropped.
    return objeto.resto ? &forma_de_tipo(*objeto.resto) : nullptr;
  }

  // The form of the value that comes next, by the innermost open array or object; nullptr when
  // it is dropped.
  const Forma* forma_siguiente() {
    if (pila_.empty()) return raiz_;
    Marco& m = marcos_.back();
    if (!pila_.back()->is_array()) return siguiente_;
    // Every element is counted, dropped ones too. With 2 campos and 5 elements, elements 0 and 1
    // are kept, 2 to 4 are dropped, and elementos ends at 5.
    const std::size_t i = m.elementos++;
    if (m.forma->tipo != Forma::Tipo::registro) return m.forma;
    return i < m.forma->campos.size() ? &m.forma->campos[i].second : nullptr;
  }

  template <class V>
  bool escalar(V&& v) {
    // The order matters: a dropped subtree first, then an open text writer, and only then the form
    // of a fresh value.
    if (saltar_) return true;
    if (texto_) {
      escribir_escalar(*texto_, v);
      return true;
    }
    const Forma* f = forma_siguiente();
    if (!f) return true;
    // A lone scalar under a texto form is stored as its canonical text, like a container kept as
    // text.
    if (f->tipo == Forma::Tipo::texto) {
      texto_json::Canonico c;
      escribir_escalar(c, v);
      colocar() = como_binario(c);
      return true;
    }
    colocar() = Json(std::forward<V>(v));
    return true;
  }

  static void escribir_escalar(texto_json::Canonico& c, std::nullptr_t) { c.nulo(); }
  static void escribir_escalar(texto_json::Canonico& c, bool b) { c.booleano(b); }
  static void escribir_escalar(texto_json::Canonico& c, Json::number_integer_t n) { c.con_signo(n); }
  static void escribir_escalar(texto_json::Canonico& c, Json::number_unsigned_t n) { c.sin_signo(n); }
  static void escribir_escalar(texto_json::Canonico& c, Json::number_float_t d) { c.real(d); }
  static void escribir_escalar(texto_json::Canonico& c, const Json::string_t& s) { c.cadena(s); }

  static Json como_binario(texto_json::Canonico& c) {
    const std::string& t = c.escrito();
    // No subtype: texto_de takes exactly such binaries as stored text.
    return Json::binary(Json::binary_t::container_type(t.begin(), t.end()));
  }

  // Drops the notes of the objects inside `descartado`, a value about to be freed: their
  // storage may be handed to an object parsed later, which must not inherit them. Each value is
  // discarded at most once, so this stays linear in the text.
  void olvidar(const Json& descartado) {
    // Nothing to do when no notes exist or the value is a scalar; otherwise every object below it
    // is visited once with an explicit stack.
    if (doc_.duplicados.empty() || !descartado.is_structured()) return;
    std::vector<const Json*> pendientes{&descartado};
    while (!pendientes.empty()) {
      const Json* v = pendientes.back();
      pendientes.pop_back();
      if (v->is_object()) doc_.duplicados.erase(v->get_ptr<const Json::object_t*>());
      for (const Json& hijo : *v)
        if (hijo.is_structured()) pendientes.push_back(&hijo);
    }
  }

  Json& colocar() {
    // The root goes to doc_.valor, array elements are appended, and object members take the slot
    // key() last set in miembro_.
    if (pila_.empty()) return doc_.valor;
    Json& arriba = *pila_.back();
    if (arriba.is_array()) {
      auto& arreglo = *arriba.get_ptr<Json::array_t*>();
      return arreglo.emplace_back();
    }
    return *miembro_;
  }

  // Kept, dropped and text-held levels all count toward the limit, so the bound holds whatever the
  // form. For example, 3 kept and 2 dropped levels make 5.
  std::size_t profundidad() const { return pila_.size() + saltar_ + (texto_ ? texto_->profundidad() : 0); }

  bool abrir(Json::value_t tipo) {
    // Checked before any level is added, so a value nested kProfundidadMaxima deep is accepted and
    // one more is refused.
    if (!cabe_otro_nivel(profundidad())) {
      error_ = fallo_profundidad();
      return false;
    }
    if (saltar_) {
      ++saltar_;
      return true;
    }
    if (texto_) {
      texto_->abrir(tipo == Json::value_t::array);
      return true;
    }
    const Forma* f = forma_siguiente();
    if (!f) {
      saltar_ = 1;
      return true;
    }
    switch (f->tipo) {
      case Forma::Tipo::escalar:
        // An empty container of the same type records only the value's type; its contents are then
        // skipped.
        colocar() = Json(tipo);
        saltar_ = 1;
        return true;
      case Forma::Tipo::texto:
        // Every event from here goes to this writer until its outermost level closes.
        texto_.emplace();
        texto_->abrir(tipo == Json::value_t::array);
        return true;
      default: break;
    }
    // colocar runs before the push so the new value lands in the enclosing container, not inside
    // itself.
    Json& nuevo = colocar();
    nuevo = Json(tipo);
    pila_.push_back(&nuevo);
    marcos_.push_back({f});
    return true;
  }

  bool cerrar() {
    if (saltar_) {
      --saltar_;
      return true;
    }
    if (texto_) {
      texto_->cerrar();
      // When the outermost text level ends, its slot is still the one the enclosing container
      // gave, because the text value was never pushed and keys inside it went to the writer.
      if (texto_->completo()) {
        colocar() = como_binario(*texto_);
        texto_.reset();
      }
      return true;
    }
    const Marco& m = marcos_.back();
    // With 2 campos and 5 elements the array ends as [a, b, binary with subtype 5]. When the count
    // does not exceed the fields, nothing is appended.
    if (pila_.back()->is_array() && m.forma->tipo == Forma::Tipo::registro && m.elementos > m.forma->campos.size()) {
      // The full length, after the kept elements (see longitud).
      pila_.back()->get_ptr<Json::array_t*>()->push_back(Json::binary({}, m.elementos));
    }
    pila_.pop_back();
    marcos_.pop_back();
    return true;
  }

  Documento& doc_;
  const Forma* raiz_;
  // Arrays are only appended to while they sit on top of the stack, so pointers to the
  // enclosing values stay valid.
  std::vector<Json*> pila_;
  std::vector<Marco> marcos_;  // beside pila_: how each open value is read
  Json* miembro_ = nullptr;
  const Forma* siguiente_ = nullptr;  // form of the member whose key came last
  std::size_t saltar_ = 0;            // open arrays and objects being dropped
  std::optional<texto_json::Canonico> texto_;  // a value being kept as text
  std::string error_;
};

std::string texto_real(double d) {
  // Named in words, since dump writes non-finite floats as null.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = Json(d).dump();
  return s;
}

}  // namespace

const std::vector<std::string>* Documento::duplicadas(const Json& objeto) const {
  // Notes are looked up by the object_t's address, the same key Constructor stored them under.
  if (duplicados.empty() || !objeto.is_object()) return nullptr;
  auto it = duplicados.find(objeto.get_ptr<const Json::object_t*>());
  return it == duplicados.end() ? nullptr : &it->second;
}

Forma Forma::registro(std::initializer_list<std::string_view> escalares,
                      std::vector<std::pair<std::string, Forma>> otros, std::optional<Tipo> resto) {
  Forma f;
  f.tipo = Tipo::registro;
  // Scalar fields come first, then the others, in the order given; arrays are read by this
  // position.
  for (auto nombre : escalares) f.campos.emplace_back(std::string(nombre), de(Tipo::escalar));
  for (auto& o : otros) f.campos.push_back(std::move(o));
  f.resto = resto;
  return f;
}

Resultado<Documento> parsear(std::string_view texto, const Forma* forma) {
  Documento doc;
  Constructor c(doc, forma);
  // In strict mode anything but white space after the value is refused.
  const bool ok = Json::sax_parse(texto.begin(), texto.end(), &c, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  // If the parse stopped without a description, a generic one is given.
  if (!ok) return Fallo{c.error().empty() ? std::string("invalid JSON") : c.error()};
  return doc;
}

std::string escribir(const Json& valor) {
  // Compact output; invalid UTF-8 is replaced rather than raising.
  return valor.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string escribir(const nlohmann::ordered_json& valor) {
  return valor.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string texto_de(const Json& v) {
  // A binary with a subtype is a length marker, not text, so it falls through to escribir.
  if (v.is_binary() && !v.get_binary().has_subtype()) {
    const auto& b = v.get_binary();
    return std::string(b.begin(), b.end());
  }
  return escribir(v);
}

std::size_t longitud(const Json& a) {
  if (!a.is_array() || a.empty()) return a.size();
  const Json& ultimo = a.back();
  // A trailing binary with a subtype marks a shortened array, and its subtype is the full length.
  if (ultimo.is_binary() && ultimo.get_binary().has_subtype()) return ultimo.get_binary().subtype();
  return a.size();
}

std::string describir(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + texto_real(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + escribir(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void anteponer(ErrorLectura& e, std::string_view segmento) {
  std::string ruta(segmento);
  if (!e.ruta.empty()) {
    // "amenazas" before "[3].ttl" gives "amenazas[3].ttl"; "[3]" before "ttl" gives "[3].ttl".
    if (e.ruta.front() != '[') ruta.push_back('.');
    ruta += e.ruta;
  }
  e.ruta = std::move(ruta);
}

Error convertir(const Json& v, std::string& destino) {
  if (!v.is_string()) return error_en("invalid type: " + describir(v) + ", expected a string");
  destino = *v.get_ptr<const Json::string_t*>();
  return std::nullopt;
}

Error convertir(const Json& v, bool& destino) {
  if (!v.is_boolean()) return error_en("invalid type: " + describir(v) + ", expected a boolean");
  destino = v.get<bool>();
  return std::nullopt;
}

Error convertir(const Json& v, double& destino) {
  if (!v.is_number()) return error_en("invalid type: " + describir(v) + ", expected f64");
  // Integers are accepted too and converted to double.
  destino = v.get<double>();
  return std::nullopt;
}

Error convertir(const Json& v, Json& destino) {
  destino = v;
  return std::nullopt;
}

Error convertir_entero(const Json& v, std::int64_t minimo, std::uint64_t maximo,
                       std::string_view nombre, std::uint64_t& bits) {
  if (v.is_number_unsigned()) {
    const std::uint64_t n = v.get<std::uint64_t>();
    if (n > maximo)
      return error_en("invalid value: " + describir(v) + ", expected " + std::string(nombre));
    bits = n;
    return std::nullopt;
  }
  if (v.is_number_integer()) {  // negative: nlohmann keeps non-negative integers unsigned
    const std::int64_t n = v.get<std::int64_t>();
    // A negative minimo check plus an upper check for non-negative values; "-0" arrives here as 0.
    if (n < minimo || (n >= 0 && static_cast<std::uint64_t>(n) > maximo))
      return error_en("invalid value: " + describir(v) + ", expected " + std::string(nombre));
    // Negative values are kept as two's complement bits. For i8, -5 becomes 2^64-5, and the
    // caller's cast gives -5 back.
    bits = static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  // Floats, strings and all other types are a type fault, not a range fault.
  return error_en("invalid type: " + describir(v) + ", expected " + std::string(nombre));
}

LectorRegistro::LectorRegistro(const Json& valor, const Documento& doc, std::string_view tipo,
                               std::span<const std::string_view> campos)
    : valor_(valor), doc_(doc), tipo_(tipo), campos_(campos.begin(), campos.end()) {
  if (valor_.is_object()) {
    // Only declared names repeated twice are refused; repeats of unknown keys are ignored.
    if (const auto* dups = doc_.duplicadas(valor_)) {
      for (const auto& nombre : campos_) {
        for (const auto& d : *dups) {
          if (d == nombre) {
            error_ = error_en("duplicate field `" + d + "`");
            return;
          }
        }
      }
    }
  } else if (valor_.is_array()) {
    // A shortened array of 5 elements read with 2 fields has size 3, more than 2, so this reports
    // "invalid length 5" through longitud.
    if (valor_.size() > campos_.size())
      error_ = error_en("invalid length " + std::to_string(longitud(valor_)) + ", expected " +
                        std::to_string(campos_.size()) + " elements in sequence");
  } else {
    error_ = error_en("invalid type: " + describir(valor_) + ", expected " + tipo_);
  }
}

const Json* LectorRegistro::buscar(std::size_t indice, bool opcional) {
  const Json* v = nullptr;
  if (valor_.is_object()) {
    // Objects are looked up by the declared name, arrays by position; a shorter array leaves its
    // trailing fields missing.
    auto it = valor_.find(campos_[indice]);
    if (it != valor_.end()) v = &*it;
  } else if (indice < valor_.size()) {
    v = &valor_[indice];
  }
  if (!v) {
    // Only the first missing required field is remembered.
    if (!opcional && !falta_) falta_ = indice;
    return nullptr;
  }
  return v;
}

Error LectorRegistro::fin() {
  // A fault from construction or from a conversion comes before missing fields. Arrays then report
  // their length, and objects report the missing field's name.
  if (error_) return error_;
  if (falta_) {
    if (valor_.is_array())
      return error_en("invalid length " + std::to_string(longitud(valor_)) + ", expected " + tipo_ +
                      " with " + std::to_string(campos_.size()) + " elements");
    return error_en("missing field `" + std::string(campos_[*falta_]) + "`");
  }
  return std::nullopt;
}

}  // namespace marco::json
