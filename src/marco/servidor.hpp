// The one listening port: HTTP/1.1 and HTTP/2 over cleartext (prior knowledge), told apart per
// connection by the 24-byte HTTP/2 connection preface, both served by one route table.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "marco/resultado.hpp"
#include "marco/runtime.hpp"

namespace marco {

class Aplicacion;

struct LimitesConexion {
  std::chrono::seconds inactiva{60};  // idle keep-alive connection
  std::chrono::seconds peticion{15};  // a request, from its first byte to its last
  std::chrono::seconds escritura{30}; // a reply that the client does not read
};

class Servidor {
 public:
  Servidor(Runtime& runtime, std::shared_ptr<const Aplicacion> app, LimitesConexion limites = {});
  ~Servidor();
  Servidor(const Servidor&) = delete;
  Servidor& operator=(const Servidor&) = delete;

  // Binds 0.0.0.0:puerto and listens. Gives the bound port, or the system's error text.
  Resultado<std::uint16_t> abrir(std::uint16_t puerto);
  // Accepts connections on the runtime until the process ends.
  void servir();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marco
