// Live chain events: the broadcaster fed by the node's ZeroMQ feeds and the /ws client loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "marco/difusion.hpp"
#include "marco/rutas.hpp"
#include "marco/tarea.hpp"
#include "marco/websocket.hpp"

namespace websocket {

// The sending end of the one broadcast queue (256 texts). Publishing never waits and never
// fails: a full queue overwrites its oldest text, and a reader that had not read it is told how
// many it lost. With no reader, a text is simply dropped. Safe from any thread.
class Difusor {
 public:
  Difusor() = default;
  Difusor(const Difusor&) = delete;
  Difusor& operator=(const Difusor&) = delete;

  void publicar(std::string texto) { cola_.publicar(std::move(texto)); }
  marco::ColaDifusion& cola() { return cola_; }

 private:
  marco::ColaDifusion cola_{marco::ColaDifusion::kCapacidadPorDefecto};
};

// Sent once to each client before anything else.
inline constexpr std::string_view kSaludo =
    R"({"canales":["bloque","tx","amenaza","swap"],"nota":"eventos en vivo desde ZMQ del nodo; no hay historico","tipo":"conectado"})";

// {"bytes":n,"hex":"<body in lower-case hex>","tipo":"<label>","ts":ts}
std::string evento_cadena(std::string_view cuerpo, std::string_view tipo, std::int64_t ts);
// {"mensajes_perdidos":n,"tipo":"retraso"}
std::string aviso_retraso(std::uint64_t perdidos);

// The per-client loop: the greeting, then every broadcast text and lag notice, until the client
// closes, a read or a send fails, or the broadcaster closes.
marco::Tarea<void> atender(marco::ConexionWs& conexion, std::shared_ptr<Difusor> difusor);

// GET /ws, after the upgrade.
marco::Tarea<void> ws_handler(marco::ConexionWs& conexion, std::shared_ptr<Difusor> difusor);

// GET /ws.
marco::Router router(std::shared_ptr<Difusor> difusor);

}  // namespace websocket
