// The node's ZeroMQ notification feeds: one SUB socket per feed, each blocking on a thread of
// its own, turning every notification into a chain event for the broadcaster.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventos/websocket.hpp"

namespace eventos {

// The chain event of one multipart notification: the second part is the body (the topic before
// it and anything after it are ignored). Nothing when there are fewer than two parts.
std::optional<std::string> evento_de(const std::vector<std::string>& partes, std::string_view tipo, std::int64_t ts);

// A ZeroMQ context and one SUB socket subscribed to every topic of an endpoint; both are closed
// when it is destroyed.
class Suscriptor {
 public:
  // Nothing, after its console line, when the socket cannot be created or the endpoint is
  // malformed (connecting is asynchronous: a node that is merely down is not an error).
  static std::unique_ptr<Suscriptor> conectar(const std::string& endpoint);
  ~Suscriptor();
  Suscriptor(const Suscriptor&) = delete;
  Suscriptor& operator=(const Suscriptor&) = delete;

  enum class Recibido { mensaje, descartado, fallo };
  // One whole multipart message into `partes`. A message cut by a failed receive is dropped
  // whole: the parts that follow it are read and `descartado`, never taken for a new message.
  Recibido recibir(std::vector<std::string>& partes);
  // Shuts the context down: every receive fails from then on (and a blocked one returns).
  void apagar();

 private:
  struct Contexto {
    void* p = nullptr;
    ~Contexto();
  };
  struct Socket {
    void* p = nullptr;
    ~Socket();
  };
  Suscriptor() = default;

  Contexto contexto_;  // declared first: destroyed after the socket
  Socket socket_;
  bool a_medias_ = false;
};

// The wait after `fallos` failed receives in a row (1 ms, doubling, at most 1 s): a socket that
// keeps failing must not spin a core.
std::chrono::milliseconds espera_tras_fallos(unsigned fallos);

// The subscriber loop: publishes each notification labelled `tipo` until `parar` is set (never,
// in the service). Failed receives are waited out as espera_tras_fallos says; `recepciones`,
// when given, counts every receive attempt.
void suscribir(Suscriptor& s, const std::string& tipo, websocket::Difusor& difusor, const std::atomic<bool>& parar,
               std::atomic<std::uint64_t>* recepciones = nullptr);

// Connects and runs the loop on a dedicated thread that holds the broadcaster, for the life of
// the process; returns at once.
void arrancar_zmq(std::string endpoint, std::string tipo, std::shared_ptr<websocket::Difusor> difusor);

}  // namespace eventos
