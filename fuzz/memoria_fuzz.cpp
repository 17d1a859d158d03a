// libFuzzer target: the memory file. Whatever reads must write, and the text written must read
// back to the same records and write again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "memoria/formato_memoria.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  using namespace memoria_onchain;
  const auto leidas = leer_memoria(std::string_view(reinterpret_cast<const char*>(datos), n));
  if (!leidas) return 0;
  const std::string texto = escribir_memoria(*leidas);
  const auto releidas = leer_memoria(texto);
  if (!releidas || *releidas != *leidas || escribir_memoria(*releidas) != texto) {
    std::fprintf(stderr, "the memory file does not survive a round trip: %s\n", texto.c_str());
    std::abort();
  }
  return 0;
}
