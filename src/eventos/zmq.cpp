/*
 * Turns each ZeroMQ notification of one node feed into a JSON chain event for the broadcaster.
 * conectar builds a context and a SUB socket, and suscribir then loops on recibir on a detached
 * thread started by arrancar_zmq. recibir keeps the flag a_medias_ between calls, so that a
 * multipart message cut by a failed receive is thrown away whole. Failed receives are spaced out
 * by espera_tras_fallos. The socket is closed before the context, in member order, which
 * zmq_ctx_term needs.
 */
#include "eventos/zmq.hpp"

#include <zmq.h>

#include <algorithm>
#include <thread>

#include "marco/consola.hpp"
#include "marco/tiempo.hpp"

namespace eventos {

Suscriptor::Contexto::~Contexto() {
  // zmq_ctx_term waits until every socket of the context is closed. The socket member is destroyed
  // first, and LINGER 0 means that close leaves nothing queued to wait for.
  if (p) zmq_ctx_term(p);
}

Suscriptor::Socket::~Socket() {
  if (p) zmq_close(p);
}

std::unique_ptr<Suscriptor> Suscriptor::conectar(const std::string& endpoint) {
  // The constructor is private, so make_unique cannot reach it. On each early return, destroying
  // `s` closes whatever was already created.
  std::unique_ptr<Suscriptor> s(new Suscriptor());
  s->contexto_.p = zmq_ctx_new();
  // A failed context leaves the socket null too, so the single check below covers both failures.
  if (s->contexto_.p) s->socket_.p = zmq_socket(s->contexto_.p, ZMQ_SUB);
  if (!s->socket_.p) {
    marco::linea_error(std::string("[ws] no se pudo crear socket ZMQ: ") + zmq_strerror(zmq_errno()));
    return nullptr;
  }
  const int cero = 0;
  zmq_setsockopt(s->socket_.p, ZMQ_LINGER, &cero, sizeof cero);  // a SUB socket has nothing to send
  // Connecting is asynchronous: only a malformed endpoint (or an unknown transport) fails here.
  if (zmq_connect(s->socket_.p, endpoint.c_str()) != 0) {
    marco::linea_error("[ws] ZMQ no disponible en " + endpoint + " (¿falta -zmqpub* en el nodo?)");
    return nullptr;
  }
  // A SUB socket delivers nothing until it subscribes, and a zero-length filter matches every
  // topic.
  zmq_setsockopt(s->socket_.p, ZMQ_SUBSCRIBE, "", 0);
  return s;
}

Suscriptor::~Suscriptor() = default;

Suscriptor::Recibido Suscriptor::recibir(std::vector<std::string>& partes) {
  partes.clear();
  for (;;) {
    zmq_msg_t parte;
    zmq_msg_init(&parte);
    if (zmq_msg_recv(&parte, socket_.p, 0) == -1) {
      zmq_msg_close(&parte);
      // The flag is set only when this failure cut a message after its first part, or was already
      // set. A failure before any part of a fresh message leaves it false.
      a_medias_ = a_medias_ || !partes.empty();
      return Recibido::fallo;
    }
    partes.emplace_back(static_cast<const char*>(zmq_msg_data(&parte)), zmq_msg_size(&parte));
    zmq_msg_close(&parte);
    int mas = 0;
    std::size_t largo = sizeof mas;
    // If the option cannot be read, the part is taken as the last one, so the loop cannot keep
    // waiting for parts that may not exist.
    if (zmq_getsockopt(socket_.p, ZMQ_RCVMORE, &mas, &largo) != 0) mas = 0;
    if (!mas) break;
  }
  // This is the remainder of a cut message. It is read up to its last part and then dropped, and
  // the flag is cleared for the next message.
  if (a_medias_) {
    a_medias_ = false;
    return Recibido::descartado;
  }
  return Recibido::mensaje;
}

void Suscriptor::apagar() { zmq_ctx_shutdown(contexto_.p); }

std::optional<std::string> evento_de(const std::vector<std::string>& partes, std::string_view tipo, std::int64_t ts) {
  if (partes.size() < 2) return std::nullopt;
  return websocket::evento_cadena(partes[1], tipo, ts);
}

std::chrono::milliseconds espera_tras_fallos(unsigned fallos) {
  if (fallos == 0) return std::chrono::milliseconds(0);
  // The exponent is capped at 10 so the shift stays small. For example, fallos 1 gives 1 ms, 4
  // gives 8 ms, and 11 or more gives 1024, which is capped to 1000 ms.
  return std::min(std::chrono::milliseconds(1u << std::min(fallos - 1, 10u)), std::chrono::milliseconds(1000));
}

void suscribir(Suscriptor& s, const std::string& tipo, websocket::Difusor& difusor, const std::atomic<bool>& parar,
               std::atomic<std::uint64_t>* recepciones) {
  std::vector<std::string> partes;
  unsigned fallos = 0;
  // The flag is checked only between receives, so a blocked receive delays stopping until a
  // message arrives or apagar shuts the context down.
  while (!parar.load(std::memory_order_relaxed)) {
    if (recepciones) recepciones->fetch_add(1, std::memory_order_relaxed);
    switch (s.recibir(partes)) {
      case Suscriptor::Recibido::fallo:
        // Capping at 64 keeps the counter from wrapping. Any value from 11 up already gives the 1
        // s wait.
        if (fallos < 64) ++fallos;
        std::this_thread::sleep_for(espera_tras_fallos(fallos));
        break;
      case Suscriptor::Recibido::descartado:
        fallos = 0;
        break;
      case Suscriptor::Recibido::mensaje:
        fallos = 0;
        // The timestamp is taken when the message is received, and a message with fewer than two
        // parts publishes nothing.
        if (auto evento = evento_de(partes, tipo, marco::ahora_unix())) difusor.publicar(std::move(*evento));
        break;
    }
  }
}

void arrancar_zmq(std::string endpoint, std::string tipo, std::shared_ptr<websocket::Difusor> difusor) {
  // The thread owns copies of the endpoint and label, and a shared_ptr that keeps the broadcaster
  // alive after the caller's references go.
  std::thread([endpoint = std::move(endpoint), tipo = std::move(tipo), difusor = std::move(difusor)] {
    auto s = Suscriptor::conectar(endpoint);
    if (!s) return;
    marco::linea_salida("[ws] suscrito a " + endpoint + " (" + tipo + ")");
    // The flag is never set, so the loop runs until the process ends.
    static const std::atomic<bool> nunca{false};
    suscribir(*s, tipo, *difusor, nunca);
  }).detach();
}

}  // namespace eventos
