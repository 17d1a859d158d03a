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

// A JSON string: copied as is when nothing needs escaping, else through the frame's writer.
void texto(std::string& s, std::string_view t);
void entero_sin_signo(std::string& s, std::uint64_t n);
void entero_con_signo(std::string& s, std::int64_t n);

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

// `"nombre":` — names are fixed texts that need no escaping.
inline void clave(std::string& s, std::string_view nombre) {
  s.push_back('"');
  s.append(nombre);
  s.append("\":");
}

}  // namespace marco::texto_json
