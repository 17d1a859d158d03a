#include "eventos/websocket.hpp"

#include <optional>
#include <span>
#include <vector>

#include "marco/hash.hpp"
#include "marco/objeto_json.hpp"

namespace websocket {

using marco::ColaDifusion;
using marco::ConexionWs;
using marco::Tarea;

namespace {

constexpr std::size_t kLoteMaximo = 64;  // messages taken from the queue per send

// What the client loop and its frame reader share. The reader may outlive the loop (it ends
// only when its pending read does), so it holds this, not the loop's locals.
struct Suscripcion {
  explicit Suscripcion(std::shared_ptr<Difusor> d) : difusor(std::move(d)), lector(difusor->cola().suscribir()) {}
  std::shared_ptr<Difusor> difusor;
  std::unique_ptr<ColaDifusion::Lector> lector;
};

// Reads the client's frames only to notice the end: text, binary, ping and pong are ignored
// (the WebSocket layer answers pings); a close, a read error or the end of the stream wakes the
// client loop, which then ends.
Tarea<void> leer_cliente(ConexionWs& conexion, std::shared_ptr<Suscripcion> s) {
  for (;;) {
    const auto evento = co_await conexion.leer();
    if (evento == ConexionWs::Evento::cierre || evento == ConexionWs::Evento::error) break;
  }
  s->difusor->cola().interrumpir(*s->lector);
}

}  // namespace

std::string evento_cadena(std::string_view cuerpo, std::string_view tipo, std::int64_t ts) {
  std::string s;
  s.reserve(cuerpo.size() * 2 + tipo.size() + 64);
  marco::json::Objeto o(s);
  o.entero("bytes", cuerpo.size());
  o.clave("hex").push_back('"');
  marco::anadir_hex(s, std::span(reinterpret_cast<const std::uint8_t*>(cuerpo.data()), cuerpo.size()));
  s.push_back('"');
  o.texto("tipo", tipo).entero("ts", ts);
  o.cerrar();
  return s;
}

std::string aviso_retraso(std::uint64_t perdidos) {
  std::string s;
  marco::json::Objeto o(s);
  o.entero("mensajes_perdidos", perdidos).texto("tipo", "retraso");
  o.cerrar();
  return s;
}

Tarea<void> atender(ConexionWs& conexion, std::shared_ptr<Difusor> difusor) {
  // Subscribed before the greeting: nothing published from here on is missed.
  auto s = std::make_shared<Suscripcion>(std::move(difusor));
  if (!co_await conexion.enviar(kSaludo)) co_return;
  conexion.lanzar(leer_cliente(conexion, s));
  auto& cola = s->difusor->cola();
  // What is already waiting goes out in one batch: a client that fell behind catches up in a
  // few socket writes instead of one per message.
  std::vector<std::shared_ptr<const std::string>> lote;
  std::vector<std::string_view> vistas;
  for (;;) {
    std::optional<ColaDifusion::Recibido> r = co_await cola.recibir(*s->lector);
    lote.clear();
    while (r) {
      switch (r->tipo) {
        case ColaDifusion::Recibido::Tipo::mensaje:
          lote.push_back(std::move(r->texto));
          break;
        case ColaDifusion::Recibido::Tipo::perdidos:
          lote.push_back(std::make_shared<const std::string>(aviso_retraso(r->perdidos)));
          break;
        case ColaDifusion::Recibido::Tipo::cerrada:
        case ColaDifusion::Recibido::Tipo::interrumpida:
          co_return;
      }
      r = lote.size() < kLoteMaximo ? cola.intentar(*s->lector) : std::nullopt;
    }
    vistas.assign(lote.size(), {});
    for (std::size_t i = 0; i < lote.size(); ++i) vistas[i] = *lote[i];
    if (!co_await conexion.enviar_varios(vistas)) co_return;
  }
}

Tarea<void> ws_handler(ConexionWs& conexion, std::shared_ptr<Difusor> difusor) {
  co_await atender(conexion, std::move(difusor));
}

marco::Router router(std::shared_ptr<Difusor> difusor) {
  marco::Router r;
  r.get_ws("/ws", [difusor](ConexionWs& c) { return ws_handler(c, difusor); });
  return r;
}

}  // namespace websocket
