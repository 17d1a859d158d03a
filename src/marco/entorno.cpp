/*
 * Reads configuration from environment variables, treating a value that fails UTF-8 validation as
 * unset, and parses a port with a fallback to 5001.
 */
#include "marco/entorno.hpp"

#include <charconv>
#include <cstdlib>

#include "marco/rutas.hpp"

namespace marco {

std::optional<std::string> variable(const char* nombre) {
  const char* v = std::getenv(nombre);
  if (!v) return std::nullopt;
  std::string valor(v);
  if (fallo_utf8(valor)) return std::nullopt;
  return valor;
}

std::string variable_o(const char* nombre, std::string_view por_defecto) {
  auto v = variable(nombre);
  return v ? std::move(*v) : std::string(por_defecto);
}

std::uint16_t puerto_desde(const std::optional<std::string>& texto) {
  if (!texto) return kPuertoPorDefecto;
  std::string_view t = *texto;
  // from_chars accepts no sign, so one leading "+" is stripped here. A second sign, a space or
  // empty text then fails the digit check.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.front() < '0' || t.front() > '9') return kPuertoPorDefecto;
  std::uint16_t puerto = 0;
  const auto [fin, ec] = std::from_chars(t.data(), t.data() + t.size(), puerto);
  // "70000" overflows uint16_t and "80x" leaves characters unread, so both give 5001.
  if (ec != std::errc() || fin != t.data() + t.size()) return kPuertoPorDefecto;
  return puerto;
}

}  // namespace marco
