// The writer of hand-built JSON objects: it places the braces and commas, and in debug builds
// checks that keys come in ascending byte order (every reply) or in a record's declared order
// (its store file). A record's fields are listed once, in a `Campos` table; its two orders come
// from that one list.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "marco/texto_json.hpp"

namespace marco::json {

// Whether `k` may follow `anterior` (the key written before it, empty for the first): in byte
// order it must be greater; in a declared order it must come later in `declarado`.
constexpr bool clave_en_orden(std::string_view anterior, std::string_view k, std::span<const std::string_view> declarado,
                              bool primera) {
  if (primera) return declarado.empty() || std::find(declarado.begin(), declarado.end(), k) != declarado.end();
  if (declarado.empty()) return anterior < k;
  auto a = std::find(declarado.begin(), declarado.end(), anterior);
  return a != declarado.end() && std::find(a + 1, declarado.end(), k) != declarado.end();
}

// One object written into `s`: `{` at construction, `}` at cerrar(). Keys are fixed names
// (written as they are) unless written through clave_texto.
class Objeto {
 public:
  // Keys in ascending byte order; `libre` for a map whose keys come in its own order (each
  // once), such as a store file keyed by address.
  enum class Orden : std::uint8_t { bytes, libre };
  explicit Objeto(std::string& s, Orden orden = Orden::bytes) : s_(s), libre_(orden == Orden::libre) {
    s_.push_back('{');
  }
  // Keys in the declared order `declarado` (a table that outlives the writer).
  Objeto(std::string& s, std::span<const std::string_view> declarado) : s_(s), declarado_(declarado) {
    s_.push_back('{');
  }
  Objeto(const Objeto&) = delete;
  Objeto& operator=(const Objeto&) = delete;

  // Writes `"k":` (after a comma unless first); the caller writes the value into the result.
  std::string& clave(std::string_view k) {
    separar(k);
    // `,"k":` in one step: this runs for every member of every large reply.
    const std::size_t n = s_.size();
    const std::size_t coma = primera_ ? 0 : 1;
    s_.resize(n + coma + k.size() + 3);
    char* d = s_.data() + n;
    if (coma) *d++ = ',';
    *d++ = '"';
    if (!k.empty()) std::memcpy(d, k.data(), k.size());  // an empty view may hold no pointer
    d += k.size();
    *d++ = '"';
    *d = ':';
    primera_ = false;
    return s_;
  }
  // The same for a key that may need escaping.
  std::string& clave_texto(std::string_view k) {
    separar(k);
    if (!primera_) s_.push_back(',');
    primera_ = false;
    texto_json::texto(s_, k);
    s_.push_back(':');
    return s_;
  }

  Objeto& texto(std::string_view k, std::string_view v) {
    texto_json::texto(clave(k), v);
    return *this;
  }
  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  Objeto& entero(std::string_view k, T n) {
    texto_json::entero(clave(k), n);
    return *this;
  }
  Objeto& real(std::string_view k, double d) {
    texto_json::real(clave(k), d);
    return *this;
  }
  Objeto& booleano(std::string_view k, bool b) {
    clave(k).append(b ? "true" : "false");
    return *this;
  }
  template <class T>
  Objeto& lista(std::string_view k, const std::vector<T>& v) {
    texto_json::lista(clave(k), v);
    return *this;
  }
  // The member `k` by the type of `v`: text, integer, boolean, list, or text or null.
  Objeto& valor(std::string_view k, std::string_view v) { return texto(k, v); }
  Objeto& valor(std::string_view k, const std::string& v) { return texto(k, v); }
  Objeto& valor(std::string_view k, bool b) { return booleano(k, b); }
  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  Objeto& valor(std::string_view k, T n) {
    return entero(k, n);
  }
  template <class T>
  Objeto& valor(std::string_view k, const std::vector<T>& v) {
    return lista(k, v);
  }
  Objeto& valor(std::string_view k, const std::optional<std::string>& v) {
    if (v) return texto(k, *v);
    return crudo(k, "null");
  }
  // A value already written as compact JSON text.
  Objeto& crudo(std::string_view k, std::string_view json) {
    clave(k).append(json);
    return *this;
  }

  void cerrar() { s_.push_back('}'); }

 private:
  // Checks the key's place (debug builds); the comma is the caller's.
  void separar([[maybe_unused]] std::string_view k) {
    assert(libre_ || clave_en_orden(anterior_, k, declarado_, primera_));
#ifndef NDEBUG
    anterior_ = k;
#endif
  }

  std::string& s_;
  std::span<const std::string_view> declarado_;
  std::string_view anterior_;  // debug builds only (keys are fixed names or outlive the writer)
  bool libre_ = false;
  bool primera_ = true;
};

// Elements of one array written into `s`: `[` at construction, `]` at cerrar(); siguiente()
// places the comma before each element after the first.
class Arreglo {
 public:
  explicit Arreglo(std::string& s) : s_(s) { s_.push_back('['); }
  Arreglo(const Arreglo&) = delete;
  Arreglo& operator=(const Arreglo&) = delete;

  std::string& siguiente() {
    if (!primero_) s_.push_back(',');
    primero_ = false;
    return s_;
  }
  void cerrar() { s_.push_back(']'); }

 private:
  std::string& s_;
  bool primero_ = true;
};

// One field of a record: its name and the writer of its value, escribir(Objeto&, name, record).
template <class F>
struct Campo {
  std::string_view nombre;
  F escribir;
};
template <class F>
constexpr Campo<F> campo(std::string_view nombre, F escribir) {
  return {nombre, escribir};
}

// The writer of a field that is the record's member `m`, written by its type through the
// destination's `valor(name, value)` (Objeto::valor, or a generic value's builder).
template <auto m>
constexpr auto miembro = [](auto& o, std::string_view k, const auto& r) { o.valor(k, r.*m); };

// A record's fields, listed once in declared order. `escribir_declarado` (files) and
// `escribir_ordenado` (replies) write them in the two orders, both derived from this list at
// compile time. Use it through a constexpr variable: `inline constexpr auto kCampos = campos<R>(...)`.
template <class R, class... F>
struct Campos {
  static constexpr std::size_t N = sizeof...(F);
  std::array<std::string_view, N> nombres;  // declared order
  std::tuple<F...> escritores;
  std::array<std::size_t, N> por_bytes{};  // positions in nombres, by ascending name

  constexpr explicit Campos(Campo<F>... c) : nombres{c.nombre...}, escritores{c.escribir...} {
    for (std::size_t i = 0; i < N; ++i) por_bytes[i] = i;
    std::sort(por_bytes.begin(), por_bytes.end(), [this](std::size_t a, std::size_t b) { return nombres[a] < nombres[b]; });
  }
  constexpr std::span<const std::string_view> declarado() const { return nombres; }
};
template <class R, class... F>
constexpr Campos<R, F...> campos(Campo<F>... c) {
  return Campos<R, F...>(c...);
}

// The fields of `r` as members of `o`, in declared order.
template <const auto& T, class O, class R>
void escribir_declarado(O& o, const R& r) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (std::get<I>(T.escritores)(o, T.nombres[I], r), ...);
  }(std::make_index_sequence<T.N>{});
}

// The fields of `r` as members of `o`, in ascending byte order of their names.
template <const auto& T, class O, class R>
void escribir_ordenado(O& o, const R& r) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (std::get<T.por_bytes[I]>(T.escritores)(o, T.nombres[T.por_bytes[I]], r), ...);
  }(std::make_index_sequence<T.N>{});
}

}  // namespace marco::json
