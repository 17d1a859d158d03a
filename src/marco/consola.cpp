#include "marco/consola.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace marco {
namespace {

// One write(2) per line, so lines of concurrent writers never interleave.
void escribir(int fd, std::string_view texto) {
  std::string linea;
  linea.reserve(texto.size() + 1);
  linea.append(texto);
  linea.push_back('\n');
  const char* p = linea.data();
  std::size_t quedan = linea.size();
  while (quedan > 0) {
    const ssize_t n = ::write(fd, p, quedan);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // best effort, as every console line
    }
    p += n;
    quedan -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void linea_salida(std::string_view texto) { escribir(STDOUT_FILENO, texto); }
void linea_error(std::string_view texto) { escribir(STDERR_FILENO, texto); }

}  // namespace marco
