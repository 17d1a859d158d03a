// JSON reading without exceptions, with the parser's own fault descriptions, the keys given
// twice, and typed record reading whose refusals name the field and the fault.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "marco/resultado.hpp"

namespace marco::json {

using Json = nlohmann::json;

// Nesting deeper than this is refused while parsing: a stored value is written back later,
// and writing is recursive.
inline constexpr std::size_t kProfundidadMaxima = 128;

struct Documento {
  Json valor;
  // Keys that appeared more than once in an object, keyed by the object's storage (stable
  // when the value moves). The value itself keeps the last occurrence, as nlohmann does. Only
  // objects of `valor` have notes: the notes of a discarded earlier occurrence go with it, so a
  // later object that reuses its storage starts clean.
  std::unordered_map<const void*, std::vector<std::string>> duplicados;

  const std::vector<std::string>* duplicadas(const Json& objeto) const;
};

// What a route reads of its body, so that only that is built: as a generic value, a 2 MiB body
// of empty objects would cost some 80 bytes per element. The rest is still parsed (syntax and
// nesting are checked as for any body) and dropped.
struct Forma {
  enum class Tipo : std::uint8_t {
    completa,  // the whole value
    escalar,   // a scalar as it is; an array or object kept empty (only its type is read)
    texto,     // the value's compact text (texto_de), held as a binary value
    registro,  // an object's members named in `campos`, each by its form (the others by `resto`, or
               // dropped); an array's first elements by position, the others dropped and counted
               // (longitud gives the full length)
  };
  Tipo tipo = Tipo::completa;
  std::vector<std::pair<std::string, Forma>> campos;
  std::optional<Tipo> resto;  // registro objects: the form of members not named

  static Forma de(Tipo t) {
    Forma f;
    f.tipo = t;
    return f;
  }
  // A record whose named fields are read as scalars unless given another form.
  static Forma registro(std::initializer_list<std::string_view> escalares,
                        std::vector<std::pair<std::string, Forma>> otros = {},
                        std::optional<Tipo> resto = std::nullopt);
  // The same, shared, as a route keeps it.
  static std::shared_ptr<const Forma> de_ruta(Forma f) { return std::make_shared<const Forma>(std::move(f)); }
};

// Parses one JSON text (nothing but white space may follow the value). The refusal is the
// parser's description of the fault. With a form, only what it names is built.
Resultado<Documento> parsear(std::string_view texto, const Forma* forma = nullptr);

// The compact text of a value as escribir gives it; for a value a form kept as text, that text.
std::string texto_de(const Json& valor);
// An array's length, also for one a registro form shortened.
std::size_t longitud(const Json& arreglo);

// Compact text; object keys in ascending byte order, floats with a decimal point, non-finite
// floats as null. Strings that are not UTF-8 are written with U+FFFD instead of failing.
std::string escribir(const Json& valor);
std::string escribir(const nlohmann::ordered_json& valor);

// "integer `5`", "floating point `2.5`", "string \"x\"", "null", "sequence", "map"...
std::string describir(const Json& valor);

// A reading fault: where it is (field path such as "amenazas[3].ttl", empty at the top) and
// what it is, in the words of the usual deserialiser ("invalid type: floating point `2500.0`,
// expected i64", "missing field `nonce`", "duplicate field `hash`").
struct ErrorLectura {
  std::string ruta;
  std::string descripcion;
  std::string texto() const { return ruta.empty() ? descripcion : ruta + ": " + descripcion; }
};
using Error = std::optional<ErrorLectura>;

inline Error error_en(std::string descripcion) { return ErrorLectura{{}, std::move(descripcion)}; }
// Puts `segmento` ("campo" or "[3]") in front of the fault's path.
void anteponer(ErrorLectura& e, std::string_view segmento);

// Conversions from one JSON value into a C++ value.
Error convertir(const Json& v, std::string& destino);
Error convertir(const Json& v, bool& destino);
Error convertir(const Json& v, double& destino);  // any JSON number
Error convertir(const Json& v, Json& destino);    // any value
Error convertir_entero(const Json& v, std::int64_t minimo, std::uint64_t maximo,
                       std::string_view nombre, std::uint64_t& bits);

template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
Error convertir(const Json& v, T& destino) {
  constexpr std::string_view nombre =
      std::is_signed_v<T> ? (sizeof(T) == 8 ? "i64" : sizeof(T) == 4 ? "i32" : sizeof(T) == 2 ? "i16" : "i8")
                          : (sizeof(T) == 8 ? "u64" : sizeof(T) == 4 ? "u32" : sizeof(T) == 2 ? "u16" : "u8");
  std::uint64_t bits = 0;
  auto e = convertir_entero(v, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                            static_cast<std::uint64_t>(std::numeric_limits<T>::max()), nombre, bits);
  if (!e) destino = static_cast<T>(bits);
  return e;
}

// Array of values all read with the same conversion; the fault names the element's index.
template <class T>
Error convertir(const Json& v, std::vector<T>& destino) {
  if (!v.is_array()) return error_en("invalid type: " + describir(v) + ", expected a sequence");
  destino.clear();
  destino.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T elemento{};
    if (auto e = convertir(v[i], elemento)) {
      std::string segmento = "[";  // (built in steps: g++ 12 warns wrongly on "[" + to_string(i) + "]" here)
      segmento += std::to_string(i);
      segmento += ']';
      anteponer(*e, segmento);
      return e;
    }
    destino.push_back(std::move(elemento));
  }
  return std::nullopt;
}

// Optional value: null reads as nothing.
template <class T>
Error convertir(const Json& v, std::optional<T>& destino) {
  if (v.is_null()) {
    destino.reset();
    return std::nullopt;
  }
  T valor{};
  if (auto e = convertir(v, valor)) return e;
  destino = std::move(valor);
  return std::nullopt;
}

// Reads the members of a record given as an object (any order, unknown keys ignored, a known
// key twice refused) or as an array of the values in declared order.
class LectorRegistro {
 public:
  LectorRegistro(const Json& valor, const Documento& doc, std::string_view tipo,
                 std::initializer_list<std::string_view> campos)
      : LectorRegistro(valor, doc, tipo, std::span<const std::string_view>(campos.begin(), campos.size())) {}
  LectorRegistro(const Json& valor, const Documento& doc, std::string_view tipo,
                 std::span<const std::string_view> campos);

  // Reads field `indice` (its position in the declared list). A missing field is reported by
  // `fin()` unless `opcional` is set, in which case `destino` keeps its value.
  template <class T>
  LectorRegistro& campo(std::size_t indice, T& destino, bool opcional = false) {
    return campo_con(indice, [&destino](const Json& v) { return convertir(v, destino); }, opcional);
  }
  // Same with a caller-supplied conversion: fn(const Json&) -> Error.
  template <class Fn>
  LectorRegistro& campo_con(std::size_t indice, Fn&& fn, bool opcional = false) {
    if (error_) return *this;
    if (const Json* v = buscar(indice, opcional)) {
      if (auto e = fn(*v)) {
        anteponer(*e, campos_[indice]);
        error_ = std::move(e);
      }
    }
    return *this;
  }

  // The first fault, if any.
  Error fin();

 private:
  const Json* buscar(std::size_t indice, bool opcional);

  const Json& valor_;
  const Documento& doc_;
  std::string tipo_;
  std::vector<std::string_view> campos_;
  Error error_;
  std::optional<std::size_t> falta_;
};

}  // namespace marco::json
