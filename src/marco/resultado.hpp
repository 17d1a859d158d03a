// A value or a refusal text, in the spirit of StatusOr: operations that can fail return one.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace marco {

struct Fallo {
  std::string texto;
};

template <class T>
class [[nodiscard]] Resultado {
 public:
  Resultado(T valor) : v_(std::in_place_index<0>, std::move(valor)) {}
  Resultado(Fallo fallo) : v_(std::in_place_index<1>, std::move(fallo)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).texto; }

 private:
  std::variant<T, Fallo> v_;
};

}  // namespace marco
