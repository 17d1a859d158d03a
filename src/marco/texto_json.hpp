// Appending JSON text straight to a buffer, for the large replies and the store file: building a
// generic value first costs several times the writing itself (see bench/RESULTS.md). The output
// is byte for byte what the frame's writer gives for the same value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace marco::texto_json {

// A JSON string, escaped as the frame's writer escapes it (the one escaper of the program).
void texto(std::string& s, std::string_view t);
void entero_sin_signo(std::string& s, std::uint64_t n);
void entero_con_signo(std::string& s, std::int64_t n);
// A float as the frame's writer prints it (a decimal point, non-finite as null).
void real(std::string& s, double d);

template <class T>
  requires std::is_integral_v<T>
void entero(std::string& s, T n) {
  if constexpr (std::is_signed_v<T>)
    entero_con_signo(s, n);
  else
    entero_sin_signo(s, n);
}

template <class T>
void lista(std::string& s, const std::vector<T>& v) {
  s.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s.push_back(',');
    entero(s, v[i]);
  }
  s.push_back(']');
}

void lista(std::string& s, const std::vector<std::string>& v);

// The compact text the frame's writer gives for a value, written from the value's parse events
// instead of from the value: object keys in ascending byte order, the last of a key given
// twice, floats as the writer prints them. Events come as a JSON parser gives them: a value is
// one scalar, or an opening, its contents (keys before members' values) and the closing.
class Canonico {
 public:
  void nulo();
  void booleano(bool b);
  void sin_signo(std::uint64_t n);
  void con_signo(std::int64_t n);
  void real(double d);
  void cadena(std::string_view t);
  void abrir(bool arreglo);
  void cerrar();
  void clave(std::string_view k);

  std::size_t profundidad() const noexcept { return marcos_.size(); }
  // True once a whole value has been written.
  bool completo() const noexcept { return marcos_.empty() && !out_.empty(); }
  std::string& escrito() noexcept { return out_; }

 private:
  struct Miembro {
    std::uint32_t clave_desde, clave_largo;  // the raw key, in claves_
    std::uint32_t desde, hasta;              // `"key":value`, in out_
  };
  struct Marco {
    bool arreglo = false;
    bool primero = true;
    bool ordenado = true;  // keys so far strictly ascending
    std::size_t inicio = 0;  // just after the opening bracket
    std::vector<Miembro> miembros;
  };
  void antes();
  void despues();
  std::string_view clave_de(const Miembro& m) const { return std::string_view(claves_).substr(m.clave_desde, m.clave_largo); }
  void reordenar(Marco& m);

  std::string out_;
  std::string claves_;
  std::vector<Marco> marcos_;
};

// `"nombre":` — names are fixed texts that need no escaping.
inline void clave(std::string& s, std::string_view nombre) {
  s.push_back('"');
  s.append(nombre);
  s.append("\":");
}

}  // namespace marco::texto_json
