#include "marco/json.hpp"

#include <charconv>
#include <cmath>

namespace marco::json {
namespace {

// Builds the value like nlohmann's own DOM parser, and also notes keys given twice, bounds the
// nesting and keeps the fault description instead of throwing.
class Constructor {
 public:
  explicit Constructor(Documento& doc) : doc_(doc) {}

  bool null() { return poner(nullptr); }
  bool boolean(bool b) { return poner(b); }
  bool number_integer(Json::number_integer_t n) { return poner(n); }
  bool number_unsigned(Json::number_unsigned_t n) { return poner(n); }
  bool number_float(Json::number_float_t n, const Json::string_t&) { return poner(n); }
  bool string(Json::string_t& s) { return poner(std::move(s)); }
  bool binary(Json::binary_t&) { return false; }  // never produced by the JSON reader

  bool start_object(std::size_t) { return abrir(Json::value_t::object); }
  bool start_array(std::size_t) { return abrir(Json::value_t::array); }
  bool end_object() { return cerrar(); }
  bool end_array() { return cerrar(); }

  bool key(Json::string_t& k) {
    Json& objeto = *pila_.back();
    auto& mapa = *objeto.get_ptr<Json::object_t*>();
    auto [it, nueva] = mapa.try_emplace(std::move(k));
    if (!nueva) {
      doc_.duplicados[&mapa].push_back(it->first);
      olvidar(it->second);
      it->second = nullptr;  // the last occurrence wins
    }
    miembro_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      std::string_view texto = ex.what();
      // Drop the library's "[json.exception.parse_error.101] " tag.
      if (!texto.empty() && texto.front() == '[') {
        if (auto fin = texto.find("] "); fin != std::string_view::npos) texto.remove_prefix(fin + 2);
      }
      error_ = texto;
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  template <class V>
  bool poner(V&& v) {
    colocar() = Json(std::forward<V>(v));
    return true;
  }

  // Drops the notes of the objects inside `descartado`, a value about to be freed: their
  // storage may be handed to an object parsed later, which must not inherit them. Each value is
  // discarded at most once, so this stays linear in the text.
  void olvidar(const Json& descartado) {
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
    if (pila_.empty()) return doc_.valor;
    Json& arriba = *pila_.back();
    if (arriba.is_array()) {
      auto& arreglo = *arriba.get_ptr<Json::array_t*>();
      return arreglo.emplace_back();
    }
    return *miembro_;
  }

  bool abrir(Json::value_t tipo) {
    if (pila_.size() >= kProfundidadMaxima) {
      error_ = "recursion limit exceeded: more than " + std::to_string(kProfundidadMaxima) +
               " nested arrays or objects";
      return false;
    }
    Json& nuevo = colocar();
    nuevo = Json(tipo);
    pila_.push_back(&nuevo);
    return true;
  }

  bool cerrar() {
    pila_.pop_back();
    return true;
  }

  Documento& doc_;
  // Arrays are only appended to while they sit on top of the stack, so pointers to the
  // enclosing values stay valid.
  std::vector<Json*> pila_;
  Json* miembro_ = nullptr;
  std::string error_;
};

std::string texto_real(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = Json(d).dump();
  return s;
}

}  // namespace

const std::vector<std::string>* Documento::duplicadas(const Json& objeto) const {
  if (duplicados.empty() || !objeto.is_object()) return nullptr;
  auto it = duplicados.find(objeto.get_ptr<const Json::object_t*>());
  return it == duplicados.end() ? nullptr : &it->second;
}

Resultado<Documento> parsear(std::string_view texto) {
  Documento doc;
  Constructor c(doc);
  const bool ok = Json::sax_parse(texto.begin(), texto.end(), &c, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return Fallo{c.error().empty() ? std::string("invalid JSON") : c.error()};
  return doc;
}

std::string escribir(const Json& valor) {
  return valor.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string escribir(const nlohmann::ordered_json& valor) {
  return valor.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
    if (n < minimo || (n >= 0 && static_cast<std::uint64_t>(n) > maximo))
      return error_en("invalid value: " + describir(v) + ", expected " + std::string(nombre));
    bits = static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  return error_en("invalid type: " + describir(v) + ", expected " + std::string(nombre));
}

LectorRegistro::LectorRegistro(const Json& valor, const Documento& doc, std::string_view tipo,
                               std::initializer_list<std::string_view> campos)
    : valor_(valor), doc_(doc), tipo_(tipo), campos_(campos) {
  if (valor_.is_object()) {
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
    if (valor_.size() > campos_.size())
      error_ = error_en("invalid length " + std::to_string(valor_.size()) + ", expected " +
                        std::to_string(campos_.size()) + " elements in sequence");
  } else {
    error_ = error_en("invalid type: " + describir(valor_) + ", expected " + tipo_);
  }
}

const Json* LectorRegistro::buscar(std::size_t indice, bool opcional) {
  const Json* v = nullptr;
  if (valor_.is_object()) {
    auto it = valor_.find(campos_[indice]);
    if (it != valor_.end()) v = &*it;
  } else if (indice < valor_.size()) {
    v = &valor_[indice];
  }
  if (!v) {
    if (!opcional && !falta_) falta_ = indice;
    return nullptr;
  }
  return v;
}

Error LectorRegistro::fin() {
  if (error_) return error_;
  if (falta_) {
    if (valor_.is_array())
      return error_en("invalid length " + std::to_string(valor_.size()) + ", expected " + tipo_ +
                      " with " + std::to_string(campos_.size()) + " elements");
    return error_en("missing field `" + std::string(campos_[*falta_]) + "`");
  }
  return std::nullopt;
}

}  // namespace marco::json
