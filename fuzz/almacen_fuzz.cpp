// libFuzzer target: the federation store loader. Whatever loads must save, and the text saved
// must load back to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "amenazas/federacion.hpp"
#include "marco/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  using namespace federacion;
  const auto tabla = leer_almacen(std::string_view(reinterpret_cast<const char*>(datos), n));
  if (!tabla.ok()) return 0;
  const std::string texto = escribir_almacen(*tabla);
  const auto releida = leer_almacen(texto);
  // The table is unordered: the same records may be written in another order.
  if (!releida.ok() || releida->size() != tabla->size() ||
      marco::json::parsear(escribir_almacen(*releida))->valor != marco::json::parsear(texto)->valor) {
    std::fprintf(stderr, "the store does not survive a round trip: %s\n", texto.c_str());
    std::abort();
  }
  return 0;
}
