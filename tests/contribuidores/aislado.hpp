// The real binary, or the test's own firewall commands, alone in a network namespace of its own
// (`unshare -n`), with the real iptables inside it: the host's firewall is never touched.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apoyo/servicio.hpp"
#include "contribuidores/contribuidores.hpp"

namespace contribuidores::prueba {

// Why this machine cannot make a network namespace, or nothing when it can.
std::optional<std::string> sin_espacios_de_red();

// Joins the calling thread to the network namespace at `ruta` (throws on failure).
void unirse(const std::string& ruta);

class ServicioAislado {
 public:
  // Starts the service in a new namespace, brings its loopback up and gives it the firewall
  // the service expects: a `-m recent --name P2P` rule on port 8108, so the list exists.
  explicit ServicioAislado(const apoyo::Entorno& extra = {});

  apoyo::Servicio& servicio() { return *servicio_; }
  std::uint16_t puerto() const { return servicio_->puerto(); }

  struct Salida {
    int estado = -1;
    std::string texto;  // standard output
  };
  // Runs a command inside the namespace.
  Salida dentro(std::vector<std::string> argv);
  // `iptables -S INPUT` inside the namespace, one rule per element.
  std::vector<std::string> reglas();
  // The namespace's "P2P" recent list, seen from the host.
  std::string ruta_recientes() const;

  // Runs f on a thread that joined the namespace (an HTTP client, say) and gives its result.
  template <class F>
  auto en_red(F f) -> decltype(f()) {
    std::optional<decltype(f())> r;
    std::exception_ptr fallo;
    std::thread t([&] {
      try {
        unirse(ns_);
        r.emplace(f());
      } catch (...) {
        fallo = std::current_exception();
      }
    });
    t.join();
    if (fallo) std::rethrow_exception(fallo);
    return std::move(*r);
  }

 private:
  std::unique_ptr<apoyo::Servicio> servicio_;
  std::string ns_;
};

// An empty namespace (held by a sleeping process) with the same firewall as the service's, and
// a Cortafuegos whose iptables runs inside it: the subsystem in the test process drives the real
// iptables of that namespace only.
class EspacioAislado {
 public:
  EspacioAislado();

  // iptables at its absolute path, run through nsenter into the namespace; the namespace's
  // "P2P" recent list.
  Cortafuegos cortafuegos() const;
  std::vector<std::string> reglas();
  std::string ruta_recientes() const;

 private:
  std::unique_ptr<apoyo::Proceso> dormido_;
  std::string ns_;
};

}  // namespace contribuidores::prueba
