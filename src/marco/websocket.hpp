// One upgraded WebSocket connection as a route handler sees it. Pings are answered by the
// WebSocket layer; there is no idle limit, but a client that reads nothing while data waits for
// it is dropped after the server's write limit.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "marco/tarea.hpp"

namespace marco {

class ConexionWs {
 public:
  enum class Evento : std::uint8_t { texto, binario, cierre, error };

  virtual ~ConexionWs() = default;

  // Sends one text frame. False: the connection failed.
  virtual Tarea<bool> enviar(std::string_view texto) = 0;
  // Sends each text as its own text frame, in as few socket writes as the layer manages (one for
  // a run of small frames). False: the connection failed.
  virtual Tarea<bool> enviar_varios(std::span<const std::string_view> textos) = 0;
  // The next data frame from the client, or the end (a close frame, a read error, the end of
  // the stream). At most one read at a time; it may run alongside `enviar`.
  virtual Tarea<Evento> leer() = 0;
  // Runs `tarea` beside the handler on the connection's executor; the connection stays alive
  // until both have ended.
  virtual void lanzar(Tarea<void> tarea) = 0;
  // Closes the socket: a pending read or send ends at once.
  virtual void cerrar() = 0;
};

}  // namespace marco
