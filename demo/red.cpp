/*
 * Implements the network's clock and random helpers, all drawing on the single generator azar,
 * plus the console line with a time prefix.
 */
#include "red.hpp"

#include <ctime>

#include "marco/consola.hpp"
#include "marco/hash.hpp"

namespace demo {

double Red::segundos() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
}

double Red::uniforme(double a, double b) { return std::uniform_real_distribution<double>(a, b)(azar); }

std::size_t Red::entero(std::size_t a, std::size_t b) { return std::uniform_int_distribution<std::size_t>(a, b)(azar); }

std::string Red::hex_azar(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  for (auto& x : b) x = static_cast<std::uint8_t>(entero(0, 255));
  return marco::hex(b);
}

void anunciar(std::string_view texto) {
  const std::time_t t = std::time(nullptr);
  // gmtime_r fills this, so the prefix is UTC time of day, not local time.
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char hora[16];
  // The format gives nine characters plus the terminator, which fits in 16.
  std::strftime(hora, sizeof hora, "%H:%M:%S ", &tm);
  marco::linea_salida(std::string(hora) + std::string(texto));
}

}  // namespace demo
