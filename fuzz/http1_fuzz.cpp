// libFuzzer target: HTTP/1.1 requests through the server's real connection code, fed from memory
// (bytes in, replies out, no socket). The first byte of an input sets how many bytes each read
// gives the connection (see `fuzz_http::trozo`), the rest is what the client sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "aplicacion_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  if (n == 0) return 0;
  const std::string_view entrada(reinterpret_cast<const char*>(datos + 1), n - 1);
  auto app = fuzz_http::aplicacion();
  const std::string salida = marco::conversar_en_memoria(*app, entrada, fuzz_http::trozo(datos[0]), fuzz_http::limites());
  // Whatever came in, what goes out is HTTP/1.1 replies (unless the bytes began as h2c).
  if (!salida.empty() && !entrada.starts_with("PRI ") && !salida.starts_with("HTTP/1.1 ")) __builtin_trap();
  return 0;
}
