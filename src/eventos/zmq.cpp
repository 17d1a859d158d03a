#include "eventos/zmq.hpp"

#include <zmq.h>

#include <thread>

#include "marco/consola.hpp"
#include "marco/tiempo.hpp"

namespace websocket {

namespace {

// Receives one whole multipart message into `partes`. False when a receive fails. A message cut
// by a failure is dropped whole: `a_medias` remembers that the parts that follow belong to it,
// so they are read and discarded instead of being taken for a new message.
bool recibir_mensaje(void* socket, std::vector<std::string>& partes, bool& a_medias) {
  partes.clear();
  for (;;) {
    zmq_msg_t parte;
    zmq_msg_init(&parte);
    if (zmq_msg_recv(&parte, socket, 0) == -1) {
      zmq_msg_close(&parte);
      a_medias = a_medias || !partes.empty();
      return false;
    }
    partes.emplace_back(static_cast<const char*>(zmq_msg_data(&parte)), zmq_msg_size(&parte));
    zmq_msg_close(&parte);
    int mas = 0;
    std::size_t largo = sizeof mas;
    if (zmq_getsockopt(socket, ZMQ_RCVMORE, &mas, &largo) != 0) mas = 0;
    if (!mas) break;
  }
  if (a_medias) {
    a_medias = false;
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> evento_de(const std::vector<std::string>& partes, std::string_view tipo, std::int64_t ts) {
  if (partes.size() < 2) return std::nullopt;
  return evento_cadena(partes[1], tipo, ts);
}

void suscribir(const std::string& endpoint, const std::string& tipo, Difusor& difusor) {
  void* contexto = zmq_ctx_new();
  void* socket = zmq_socket(contexto, ZMQ_SUB);
  if (!socket) {
    marco::linea_error(std::string("[ws] no se pudo crear socket ZMQ: ") + zmq_strerror(zmq_errno()));
    return;
  }
  // Connecting is asynchronous: only a malformed endpoint (or an unknown transport) fails here.
  if (zmq_connect(socket, endpoint.c_str()) != 0) {
    marco::linea_error("[ws] ZMQ no disponible en " + endpoint + " (¿falta -zmqpub* en el nodo?)");
    zmq_close(socket);
    return;
  }
  zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
  marco::linea_salida("[ws] suscrito a " + endpoint + " (" + tipo + ")");
  std::vector<std::string> partes;
  bool a_medias = false;
  for (;;) {
    if (!recibir_mensaje(socket, partes, a_medias)) continue;
    if (auto evento = evento_de(partes, tipo, marco::ahora_unix())) difusor.publicar(std::move(*evento));
  }
}

void arrancar_zmq(std::string endpoint, std::string tipo, std::shared_ptr<Difusor> difusor) {
  std::thread([endpoint = std::move(endpoint), tipo = std::move(tipo), difusor = std::move(difusor)] {
    suscribir(endpoint, tipo, *difusor);
  }).detach();
}

}  // namespace websocket
