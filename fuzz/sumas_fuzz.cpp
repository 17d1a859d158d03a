// libFuzzer target: the published checksum list. Every entry is a name and a hash without
// white space, the hash in lower case, and the list written back as "<hash>  <name>" lines
// reads as the same list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "contribuidores/contribuidores.hpp"
#include "marco/rutas.hpp"

namespace {

bool ficha_limpia(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c == ' ' || (c >= '\t' && c <= '\r')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  const std::string_view texto(reinterpret_cast<const char*>(datos), n);
  // The service reads only lists that are UTF-8 text.
  if (marco::fallo_utf8(texto)) return 0;
  const auto sumas = contribuidores::leer_sumas(texto);
  std::string escrito;
  for (const auto& [nombre, hash] : sumas) {
    bool ok = ficha_limpia(nombre) && ficha_limpia(hash);
    for (char c : hash) ok = ok && !(c >= 'A' && c <= 'Z');
    if (!ok) {
      std::fprintf(stderr, "bad entry: [%s] [%s]\n", nombre.c_str(), hash.c_str());
      std::abort();
    }
    escrito += hash + "  " + nombre + "\n";
  }
  if (contribuidores::leer_sumas(escrito) != sumas) {
    std::fprintf(stderr, "the list written back reads differently:\n%s", escrito.c_str());
    std::abort();
  }
  return 0;
}
