// Stand-ins for the relay's peers: the chain node's ZeroMQ publisher (a real libzmq PUB socket)
// and a WebSocket client (Beast) that connects from a fresh 127.x.y.z address.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace eventos_prueba {

class PublicadorZmq {
 public:
  // Bound to a free loopback port, or to `endpoint`.
  PublicadorZmq();
  explicit PublicadorZmq(const std::string& endpoint);
  ~PublicadorZmq();
  PublicadorZmq(const PublicadorZmq&) = delete;
  PublicadorZmq& operator=(const PublicadorZmq&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  // One multipart message.
  void enviar(const std::vector<std::string>& partes);

 private:
  void* contexto_ = nullptr;
  void* socket_ = nullptr;
  std::string endpoint_;
};

// A WebSocket client of /ws. Frames are read on a thread of its own into a queue, from the
// start or only once `empezar_a_leer` is called (until then they stay in the socket).
class ClienteWs {
 public:
  struct Opciones {
    bool leyendo = true;
    int buffer_recepcion = 0;  // SO_RCVBUF set before connecting; 0: the system's
  };
  explicit ClienteWs(std::uint16_t puerto);
  ClienteWs(std::uint16_t puerto, Opciones opciones);
  ~ClienteWs();
  ClienteWs(const ClienteWs&) = delete;
  ClienteWs& operator=(const ClienteWs&) = delete;

  void empezar_a_leer();
  // The next text message, or nothing when none came within `limite` or the connection ended.
  std::optional<std::string> siguiente(std::chrono::milliseconds limite = std::chrono::seconds(10));
  // True when the server ended the connection within `limite` (messages before it are dropped).
  bool terminada(std::chrono::milliseconds limite);
  // Before reading starts: the bytes waiting in the socket.
  std::size_t bytes_pendientes();

  bool enviar_texto(const std::string& texto);
  bool enviar_ping();
  // Pongs received so far.
  std::size_t pongs() const;
  bool enviar_cierre();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits until the service relays what `pub` publishes to `cliente` (ZeroMQ subscriptions take a
// moment to reach the publisher), then until everything sent before has been read off. False when
// nothing came through within `limite`.
bool sincronizar(PublicadorZmq& pub, ClienteWs& cliente, std::chrono::milliseconds limite = std::chrono::seconds(20));

std::string hex(const std::string& bytes);

}  // namespace eventos_prueba
