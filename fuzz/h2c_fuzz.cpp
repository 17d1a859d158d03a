// libFuzzer target: h2c frames through the server's real nghttp2 session code, fed from memory.
// The connection preface is put in front of every input; the first byte of an input sets how many
// bytes each read gives the connection (see `fuzz_http::trozo`), the rest are the client's frames
// (the corpus holds streams recorded from nghttp and curl, preface removed).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "aplicacion_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  if (n == 0) return 0;
  std::string entrada = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  entrada.append(reinterpret_cast<const char*>(datos + 1), n - 1);
  auto app = fuzz_http::aplicacion();
  const std::string salida = marco::conversar_en_memoria(*app, entrada, fuzz_http::trozo(datos[0]), fuzz_http::limites());
  // The server's side begins with its SETTINGS frame (type 4).
  if (!salida.empty() && (salida.size() < 9 || salida[3] != 4)) __builtin_trap();
  return 0;
}
