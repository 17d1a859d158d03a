#include "marco/orden.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "marco/pool.hpp"

extern char** environ;

namespace marco {

namespace {

std::string texto_errno(int e) { return std::strerror(e); }

// Reaps `pid`, retrying on EINTR; the status as ejecutar reports it.
int recoger(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Waits for the child to end within `limite`; false on timeout. Without pidfds (old kernels)
// it waits without a limit.
bool esperar_fin(pid_t pid, std::chrono::milliseconds limite) {
  // Through syscall(2): the glibc 2.36 header of pidfd_open lacks C linkage for C++.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;
  const auto fin = std::chrono::steady_clock::now() + limite;
  bool termino = false;
  for (;;) {
    const auto quedan = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
    if (quedan.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(quedan.count()));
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

}  // namespace

Resultado<int> ejecutar_bloqueando(const std::vector<std::string>& argv, std::chrono::milliseconds limite) {
  if (argv.empty() || argv[0].empty()) return Fallo{"sin programa"};
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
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
  posix_spawnattr_setsigmask(&atributos, &vacio);
  posix_spawnattr_setsigdefault(&atributos, &todas);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int r = ::posix_spawnp(&pid, args[0], &acciones, &atributos, args.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&atributos);
  if (r != 0) return Fallo{"no se pudo ejecutar " + argv[0] + ": " + texto_errno(r)};

  if (!esperar_fin(pid, limite)) {
    ::kill(pid, SIGKILL);
    recoger(pid);
    return Fallo{argv[0] + " no termino a tiempo"};
  }
  return recoger(pid);
}

Tarea<Resultado<int>> ejecutar(std::vector<std::string> argv, std::chrono::milliseconds limite) {
  Resultado<int> r = Fallo{""};
  co_await en_pool([&argv, &r, limite] { r = ejecutar_bloqueando(argv, limite); });
  co_return r;
}

}  // namespace marco
