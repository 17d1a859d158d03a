// The one listening port: HTTP/1.1 and HTTP/2 over cleartext (prior knowledge), told apart per
// connection by the 24-byte HTTP/2 connection preface, both served by one route table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "marco/resultado.hpp"
#include "marco/runtime.hpp"

namespace marco {

class Aplicacion;

// What one client may hold of the server. Times are checked once a second.
struct LimitesConexion {
  std::chrono::seconds inactiva{60};   // idle keep-alive connection; h2c: no stream progress
  std::chrono::seconds peticion{15};   // a request, from its first byte (h2c: frame) to its last
  std::chrono::seconds escritura{30};  // a reply the client does not read; a WebSocket client
                                       // that reads nothing while data waits for it
  std::size_t por_direccion = 512;     // open connections from one IPv4 address
  std::size_t total = 0;               // open connections in all; 0: from the open-file limit
  std::size_t cuerpos_h2 = 16 << 20;   // h2c: request body bytes one connection may hold (its
                                       // flow-control window; at least twice the body limit)
  std::size_t respuestas_h2 = 8 << 20; // h2c: reply bytes waiting on one connection above which
                                       // new streams are refused
};

// Connections allowed in all under an open-file limit: the rest is kept for the stores, the
// outgoing calls, ZeroMQ and child processes (a quarter, at least 256 descriptors).
std::size_t tope_conexiones(std::uint64_t limite_ficheros);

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
