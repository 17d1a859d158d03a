#include "contribuidores/aislado.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace contribuidores::prueba {

using namespace std::chrono_literals;

namespace {

const apoyo::Entorno kEntornoOrden = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};

ServicioAislado::Salida correr(std::vector<std::string> argv) {
  apoyo::Proceso p(std::move(argv), kEntornoOrden);
  ServicioAislado::Salida s;
  s.estado = p.esperar_fin(30s).value_or(-1);
  p.esperar_lectores();
  s.texto = p.salida();
  return s;
}

}  // namespace

std::optional<std::string> sin_espacios_de_red() {
  try {
    const auto s = correr({"unshare", "-n", "true"});
    if (s.estado != 0) return "this machine cannot make a network namespace (`unshare -n true` exited with " +
                              std::to_string(s.estado) + ")";
  } catch (const std::exception& e) {
    return std::string("this machine cannot make a network namespace (no unshare: ") + e.what() + ")";
  }
  return std::nullopt;
}

std::string libfaketime() {
  for (const char* ruta : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                           "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1", "/usr/lib/faketime/libfaketimeMT.so.1"})
    if (std::filesystem::exists(ruta)) return ruta;
  return {};
}

void unirse(const std::string& ruta) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + ruta);
  const int r = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (r != 0) throw std::runtime_error("setns " + ruta);
}

ServicioAislado::ServicioAislado(const apoyo::Entorno& extra) {
  servicio_ = std::make_unique<apoyo::Servicio>(apoyo::Servicio::Orden{{"unshare", "-n", apoyo::binario()}}, extra);
  ns_ = "/proc/" + std::to_string(servicio_->proceso().pid()) + "/ns/net";
  for (std::vector<std::string> orden : {
           std::vector<std::string>{"ip", "link", "set", "lo", "up"},
           std::vector<std::string>{"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "8108", "-m", "recent", "--name",
                                    "P2P", "--set"},
       }) {
    const auto s = dentro(orden);
    if (s.estado != 0) throw std::runtime_error("namespace set-up failed: " + orden[0] + " exited with " +
                                                std::to_string(s.estado));
  }
}

ServicioAislado::Salida ServicioAislado::dentro(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"nsenter", "--net=" + ns_});
  return correr(std::move(argv));
}

std::vector<std::string> ServicioAislado::reglas() {
  std::istringstream in(dentro({"iptables", "-S", "INPUT"}).texto);
  std::vector<std::string> r;
  for (std::string l; std::getline(in, l);) r.push_back(l);
  return r;
}

std::string ServicioAislado::ruta_recientes() const {
  return "/proc/" + std::to_string(servicio_->proceso().pid()) + "/net/xt_recent/P2P";
}

}  // namespace contribuidores::prueba
