#include "marco/fichero.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace marco {

std::optional<std::string> leer_fichero(const std::string& ruta) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string contenido;
  contenido.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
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

namespace {

bool escribir_todo(int fd, std::string_view datos) {
  while (!datos.empty()) {
    const ssize_t n = ::write(fd, datos.data(), datos.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    datos.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string carpeta_de(const std::string& ruta) {
  const auto barra = ruta.rfind('/');
  if (barra == std::string::npos) return ".";
  if (barra == 0) return "/";
  return ruta.substr(0, barra);
}

}  // namespace

bool escribir_atomico(const std::string& ruta, std::string_view contenido) {
  const std::string temporal = ruta + ".tmp";
  // The twin is always a new file of our own: whatever sits at its name (a stale twin, or a
  // link planted to redirect the write) is removed, never opened, and a name that reappears
  // before the exclusive create makes the save fail instead of being followed.
  if (::unlink(temporal.c_str()) != 0 && errno != ENOENT) return false;
  const int fd = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool escrito = ::fchmod(fd, 0600) == 0 && escribir_todo(fd, contenido) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !escrito || ::rename(temporal.c_str(), ruta.c_str()) != 0) {
    ::unlink(temporal.c_str());
    return false;
  }
  // The rename itself must reach the disk too.
  const int dir = ::open(carpeta_de(ruta).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool apartar_ilegible(const std::string& ruta) {
  return std::rename(ruta.c_str(), (ruta + ".ilegible").c_str()) == 0;
}

}  // namespace marco
