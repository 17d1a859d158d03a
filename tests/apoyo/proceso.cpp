/*
 * Runs a child with posix_spawnp, with its standard output and error sent to two pipes. One thread
 * per pipe appends what it reads to salida_ or errores_ under m_ and wakes cv_, so the waiting
 * methods rescan the text whenever more arrives. estado_ caches the exit status once waitpid has
 * reaped the child. The destructor kills a child that has not been reaped before joining the
 * readers.
 */
#include "apoyo/proceso.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace apoyo {

Proceso::Proceso(std::vector<std::string> argv, Entorno entorno) {
  int salida[2], errores[2];
  // O_CLOEXEC keeps the pipe ends out of the child; only the dup2 copies on descriptors 1 and 2
  // survive exec.
  if (::pipe2(salida, O_CLOEXEC) != 0 || ::pipe2(errores, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_adddup2(&acciones, salida[1], 1);
  posix_spawn_file_actions_adddup2(&acciones, errores[1], 2);
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  // Its own process group, so a test can signal everything it started.
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETPGROUP);
  // Process group 0 makes the child's own pid its group id.
  posix_spawnattr_setpgroup(&atributos, 0);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_textos;
  for (auto& [k, v] : entorno) env_textos.push_back(k + "=" + v);
  std::vector<char*> env;
  for (auto& e : env_textos) env.push_back(e.data());
  env.push_back(nullptr);

  const int r = ::posix_spawnp(&pid_, args[0], &acciones, &atributos, args.data(), env.data());
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&atributos);
  ::close(salida[1]);
  ::close(errores[1]);
  // The parent closes its write ends first, so each reader gets EOF once the child and whatever
  // inherited those descriptors have exited.
  if (r != 0) {
    ::close(salida[0]);
    ::close(errores[0]);
    throw std::runtime_error("posix_spawn " + argv[0]);
  }
  // The threads start only after spawn succeeded, and each closes its read end at EOF.
  hilo_salida_ = std::thread([this, fd = salida[0]] { leer(fd, salida_); });
  hilo_errores_ = std::thread([this, fd = errores[0]] { leer(fd, errores_); });
}

Proceso::~Proceso() {
  // A child that has not been reaped is killed and reaped. Joining the readers then waits for both
  // pipes to reach EOF.
  if (!estado_) {
    ::kill(pid_, SIGKILL);
    esperar_fin(std::chrono::seconds(10));
  }
  if (hilo_salida_.joinable()) hilo_salida_.join();
  if (hilo_errores_.joinable()) hilo_errores_.join();
}

void Proceso::leer(int fd, std::string& destino) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard g(m_);
    destino.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

std::optional<std::string> Proceso::esperar_linea(const std::string& texto, std::chrono::milliseconds limite) {
  std::unique_lock g(m_);
  std::optional<std::string> linea;
  // Each wake rescans the output from the start and looks only at lines ended by '\n'. The first
  // matching line wins, and a timeout leaves linea empty.
  cv_.wait_for(g, limite, [&] {
    std::size_t inicio = 0;
    for (;;) {
      const auto fin = salida_.find('\n', inicio);
      if (fin == std::string::npos) return false;
      std::string l = salida_.substr(inicio, fin - inicio);
      if (l.find(texto) != std::string::npos) {
        linea = std::move(l);
        return true;
      }
      inicio = fin + 1;
    }
  });
  return linea;
}

bool Proceso::esperar_error(const std::string& texto, std::chrono::milliseconds limite) {
  std::unique_lock g(m_);
  return cv_.wait_for(g, limite, [&] { return errores_.find(texto) != std::string::npos; });
}

std::string Proceso::salida() {
  std::lock_guard g(m_);
  return salida_;
}

std::string Proceso::errores() {
  std::lock_guard g(m_);
  return errores_;
}

std::optional<int> Proceso::esperar_fin(std::chrono::milliseconds limite) {
  // A child can be reaped only once, so a known status is returned from estado_.
  if (estado_) return estado_;
  const auto fin = std::chrono::steady_clock::now() + limite;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its code; death by signal 9 gives 128 + 9 = 137.
      estado_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return estado_;
    }
    if (std::chrono::steady_clock::now() >= fin) return std::nullopt;
    // WNOHANG with 5 ms sleeps lets the wait keep to limite.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Joining blocks until both pipes reach EOF, so calling this while the child runs waits for its
// end.
void Proceso::esperar_lectores() {
  if (hilo_salida_.joinable()) hilo_salida_.join();
  if (hilo_errores_.joinable()) hilo_errores_.join();
}

void Proceso::senal(int s) {
  // No signal is sent after the child was reaped, since its pid may by then belong to another
  // process.
  if (!estado_) ::kill(pid_, s);
}

}  // namespace apoyo
