/*
 * Finds programs along a PATH value in folders and files that only root or this user can change,
 * and runs them with posix_spawn: fixed environment, streams on /dev/null, no descriptors above 2.
 * The blocking run waits on a pidfd with a deadline and kills and reaps the child on timeout.
 * ejecutar hands that blocking run to the pool and gives its result back to the coroutine.
 */
#include "marco/orden.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "marco/pool.hpp"

namespace marco {

namespace {

std::string texto_errno(int e) { return std::strerror(e); }

// Reaps `pid`, retrying on EINTR; the status as ejecutar reports it.
int recoger(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Example: exit(3) gives 3, and a child ended by SIGKILL (9) gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Waits for the child to end within `limite`; false on timeout. Without pidfds (old kernels)
// it waits without a limit.
bool esperar_fin(pid_t pid, std::chrono::milliseconds limite) {
  // Through syscall(2): the glibc 2.36 header of pidfd_open lacks C linkage for C++.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // When pidfd_open fails, the result is true, so the caller goes straight to a waitpid with no
  // limit.
  if (fd < 0) return true;
  const auto fin = std::chrono::steady_clock::now() + limite;
  bool termino = false;
  for (;;) {
    // The remaining time is recomputed on each pass, so a poll cut short by a signal resumes with
    // only what is left of the limit.
    const auto quedan = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
    if (quedan.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(quedan.count()));
    // A pidfd becomes readable once the process has ended.
    if (r > 0) {
      termino = true;
      break;
    }
    if (r < 0 && errno != EINTR) {
      termino = true;  // cannot watch it: fall back to a plain wait
      break;
    }
  }
  ::close(fd);
  return termino;
}

// Only root and this process's user may change what a trusted path names.
bool de_confianza(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::string> buscar_programa(std::string_view nombre, std::string_view camino) {
  if (nombre.empty() || nombre.find('/') != std::string_view::npos) return std::nullopt;
  // The fallback is the first entry of kEntornoHijo without its five-character "PATH=" prefix.
  if (camino.empty()) camino = std::string_view(kEntornoHijo[0]).substr(5);
  while (!camino.empty()) {
    const auto fin = std::min(camino.find(':'), camino.size());
    std::string carpeta(camino.substr(0, fin));
    // The removal is clamped so the last entry, which has no colon after it, empties the view.
    // Example: "/bin::x" yields "/bin", "" and "x"; the last two are skipped as not absolute.
    camino.remove_prefix(std::min(fin + 1, camino.size()));
    if (carpeta.empty() || carpeta.front() != '/') continue;
    struct stat st {};
    if (::stat(carpeta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !de_confianza(st)) continue;
    if (carpeta.back() != '/') carpeta.push_back('/');
    std::string ruta = carpeta + std::string(nombre);
    // The file must be regular, carry at least one execute bit and pass the same ownership test as
    // its folder.
    if (::stat(ruta.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || !de_confianza(st))
      continue;
    return ruta;
  }
  return std::nullopt;
}

Resultado<int> ejecutar_bloqueando(const std::vector<std::string>& argv, std::chrono::milliseconds limite) {
  if (argv.empty() || argv[0].empty()) return Fallo{"sin programa"};
  if (argv[0].front() != '/') return Fallo{"no se pudo ejecutar " + argv[0] + ": ruta no absoluta"};
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // These pointers point into argv's strings, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acciones, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&acciones, 2, "/dev/null", O_WRONLY, 0);
  // Sockets of the service are not all close-on-exec: the child must not keep them open.
  posix_spawn_file_actions_addclosefrom_np(&acciones, 3);

  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  sigset_t vacio, todas;
  sigemptyset(&vacio);
  sigfillset(&todas);
  // The child starts with no blocked signals and every signal at its default action, whatever the
  // service blocks or ignores.
  posix_spawnattr_setsigmask(&atributos, &vacio);
  posix_spawnattr_setsigdefault(&atributos, &todas);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  std::vector<char*> entorno;
  for (const char* v : kEntornoHijo) entorno.push_back(const_cast<char*>(v));
  entorno.push_back(nullptr);
  const int r = ::posix_spawn(&pid, args[0], &acciones, &atributos, args.data(), entorno.data());
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&atributos);
  // posix_spawn returns the error number itself rather than setting errno.
  if (r != 0) return Fallo{"no se pudo ejecutar " + argv[0] + ": " + texto_errno(r)};

  // On timeout the child is still reaped after SIGKILL, so it leaves no zombie.
  if (!esperar_fin(pid, limite)) {
    ::kill(pid, SIGKILL);
    recoger(pid);
    return Fallo{argv[0] + " no termino a tiempo"};
  }
  return recoger(pid);
}

Tarea<Resultado<int>> ejecutar(std::vector<std::string> argv, std::chrono::milliseconds limite) {
  Resultado<int> r = Fallo{""};
  // argv and r are taken by reference; the frame holding them stays suspended until the pool work
  // has run and resumed it.
  co_await en_pool([&argv, &r, limite] { r = ejecutar_bloqueando(argv, limite); });
  co_return r;
}

}  // namespace marco
