#include "marco/texto_json.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "marco/json.hpp"

namespace marco::texto_json {

void texto(std::string& s, std::string_view t) {
  bool simple = true;
  for (const char c : t) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
      simple = false;
      break;
    }
  }
  if (simple) {
    s.push_back('"');
    s.append(t);
    s.push_back('"');
  } else {
    s.append(marco::json::escribir(nlohmann::json(std::string(t))));
  }
}

void entero_sin_signo(std::string& s, std::uint64_t n) {
  char b[24];
  auto [fin, ec] = std::to_chars(b, b + sizeof b, n);
  s.append(b, fin);
}

void entero_con_signo(std::string& s, std::int64_t n) {
  char b[24];
  auto [fin, ec] = std::to_chars(b, b + sizeof b, n);
  s.append(b, fin);
}

void lista(std::string& s, const std::vector<std::string>& v) {
  s.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s.push_back(',');
    texto(s, v[i]);
  }
  s.push_back(']');
}

}  // namespace marco::texto_json
