// ASCII case for protocol text (header names, media types, hex digits): only A-Z and a-z
// change, whatever the locale; any other byte is left as it is.
#pragma once

#include <string>
#include <string_view>

namespace marco {

constexpr char minuscula(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string en_minusculas(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = minuscula(c);
  return r;
}

constexpr bool igual_sin_caso(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (minuscula(a[i]) != minuscula(b[i])) return false;
  return true;
}

}  // namespace marco
