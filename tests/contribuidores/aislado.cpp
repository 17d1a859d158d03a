/*
 * Helpers that run the real service, or plain firewall commands, inside a private network
 * namespace. Each helper command runs through `apoyo::Proceso` with only a fixed PATH. A namespace
 * is reached through /proc/<pid>/ns/net of the process that owns it: either the service started
 * under `unshare -n`, or a `sleep 600` started under it. `preparar` brings loopback up and adds
 * the recent-list rule through nsenter. Rules are read back with `iptables -S INPUT`, and the
 * recent list is read from the host side through /proc/<pid>/net/xt_recent/P2P.
 */
#include "contribuidores/aislado.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string_view>

#include "marco/orden.hpp"

namespace contribuidores::prueba {

using namespace std::chrono_literals;

namespace {

// Only PATH, so helper commands inherit nothing else from the test's environment.
const apoyo::Entorno kEntornoOrden = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};

ServicioAislado::Salida correr(std::vector<std::string> argv) {
  apoyo::Proceso p(std::move(argv), kEntornoOrden);
  ServicioAislado::Salida s;
  // -1 when the command has not exited within 30 seconds.
  s.estado = p.esperar_fin(30s).value_or(-1);
  // Waits for the output readers to finish, so `salida` holds the whole output.
  p.esperar_lectores();
  s.texto = p.salida();
  return s;
}

}  // namespace

std::optional<std::string> sin_espacios_de_red() {
  try {
    // `unshare -n true` exits 0 only where this user can create a network namespace.
    const auto s = correr({"unshare", "-n", "true"});
    if (s.estado != 0) return "this machine cannot make a network namespace (`unshare -n true` exited with " +
                              std::to_string(s.estado) + ")";
  } catch (const std::exception& e) {
    return std::string("this machine cannot make a network namespace (no unshare: ") + e.what() + ")";
  }
  return std::nullopt;
}

void unirse(const std::string& ruta) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + ruta);
  // CLONE_NEWNET moves only the calling thread. The descriptor is closed before `r` is checked, so
  // it is closed on both paths.
  const int r = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (r != 0) throw std::runtime_error("setns " + ruta);
}

namespace {

// Loopback up, and the `-m recent --name P2P` rule on port 8108 the service expects, so that
// the list exists.
void preparar(const std::string& ns) {
  for (std::vector<std::string> orden : {
           std::vector<std::string>{"ip", "link", "set", "lo", "up"},
           std::vector<std::string>{"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "8108", "-m", "recent", "--name",
                                    "P2P", "--set"},
       }) {
    // Prefixes nsenter, so `orden[2]` is the command name ("ip" or "iptables") used in the error
    // text.
    orden.insert(orden.begin(), {"nsenter", "--net=" + ns});
    const auto s = correr(orden);
    if (s.estado != 0) throw std::runtime_error("namespace set-up failed: " + orden[2] + " exited with " +
                                                std::to_string(s.estado));
  }
}

std::vector<std::string> lineas(const std::string& texto) {
  std::istringstream in(texto);
  std::vector<std::string> r;
  for (std::string l; std::getline(in, l);) r.push_back(l);
  return r;
}

}  // namespace

ServicioAislado::ServicioAislado(const apoyo::Entorno& extra) {
  // `unshare -n` execs the binary in the same process, so the pid read next is the service's.
  // Servicio returns only after the start-up line, so the namespace already exists by then.
  servicio_ = std::make_unique<apoyo::Servicio>(apoyo::Servicio::Orden{{"unshare", "-n", apoyo::binario()}}, extra);
  ns_ = "/proc/" + std::to_string(servicio_->proceso().pid()) + "/ns/net";
  preparar(ns_);
}

ServicioAislado::Salida ServicioAislado::dentro(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"nsenter", "--net=" + ns_});
  return correr(std::move(argv));
}

std::vector<std::string> ServicioAislado::reglas() { return lineas(dentro({"iptables", "-S", "INPUT"}).texto); }

std::string ServicioAislado::ruta_recientes() const {
  return "/proc/" + std::to_string(servicio_->proceso().pid()) + "/net/xt_recent/P2P";
}

EspacioAislado::EspacioAislado() {
  // The sleep keeps the namespace alive for up to ten minutes.
  dormido_ = std::make_unique<apoyo::Proceso>(std::vector<std::string>{"unshare", "-n", "sleep", "600"}, kEntornoOrden);
  ns_ = "/proc/" + std::to_string(dormido_->pid()) + "/ns/net";
  // The namespace exists once unshare has turned into sleep.
  for (int i = 0; i < 200; ++i) {
    char destino[256] = {};
    if (::readlink(("/proc/" + std::to_string(dormido_->pid()) + "/exe").c_str(), destino, sizeof destino - 1) > 0 &&
        std::string_view(destino).ends_with("/sleep"))
      break;
    std::this_thread::sleep_for(10ms);
  }
  preparar(ns_);
}

Cortafuegos EspacioAislado::cortafuegos() const {
  // Both programs are resolved once, in the fixed PATH, so the runner below calls absolute paths.
  const auto nsenter = marco::buscar_programa("nsenter", "/usr/sbin:/usr/bin:/sbin:/bin");
  const auto iptables = marco::buscar_programa("iptables", "/usr/sbin:/usr/bin:/sbin:/bin");
  if (!nsenter || !iptables) throw std::runtime_error("nsenter or iptables missing");
  // The namespace path and program paths are captured by value. `argv[0]` from `orden_regla`,
  // "iptables", is replaced by the absolute path, and each run is limited to 10 seconds.
  return Cortafuegos{[n = *nsenter, i = *iptables, ns = ns_](std::vector<std::string> argv) {
                       argv[0] = i;
                       argv.insert(argv.begin(), {n, "--net=" + ns});
                       return marco::ejecutar(std::move(argv), std::chrono::seconds(10));
                     },
                     ruta_recientes()};
}

std::vector<std::string> EspacioAislado::reglas() {
  return lineas(correr({"nsenter", "--net=" + ns_, "iptables", "-S", "INPUT"}).texto);
}

std::string EspacioAislado::ruta_recientes() const {
  return "/proc/" + std::to_string(dormido_->pid()) + "/net/xt_recent/P2P";
}

}  // namespace contribuidores::prueba
