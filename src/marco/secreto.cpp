#include "marco/secreto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "marco/consola.hpp"
#include "marco/entorno.hpp"

namespace marco {
namespace {

// Whole content of a regular file; nothing if it cannot be opened or read. A FIFO or a device
// would block or never end, so only regular files count.
std::optional<std::string> leer_fichero(const std::string& ruta) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string contenido;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    contenido.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return contenido;
}

}  // namespace

CargaSecreto leer_secreto(const std::vector<std::string>& ficheros, const std::optional<std::string>& variable) {
  for (const auto& f : ficheros) {
    if (auto contenido = leer_fichero(f)) return {std::move(*contenido), false};
  }
  return {variable.value_or(std::string()), true};
}

std::string cargar_secreto() {
  auto carga = leer_secreto(kFicherosSecreto, variable("TALVEK_HMAC_SECRET"));
  if (carga.de_variable) linea_error("[aviso] sin fichero de secreto; se usa TALVEK_HMAC_SECRET");
  if (carga.secreto.empty()) {
    linea_error("[fatal] sin secreto HMAC: no se puede verificar nada");
    std::_Exit(1);
  }
  return std::move(carga.secreto);
}

}  // namespace marco
