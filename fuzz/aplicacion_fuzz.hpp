// The route table the HTTP fuzz targets serve: one route of each kind the frame knows (fixed
// reply, exempt path, JSON, raw JSON, named record, UTF-8 text with headers, a coroutine
// handler, a WebSocket route), each answering from what it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "marco/json.hpp"
#include "marco/limitador.hpp"
#include "marco/rutas.hpp"
#include "marco/servidor_memoria.hpp"

namespace fuzz_http {

struct Nombre {
  std::string nombre;
};

inline marco::Resultado<Nombre> leer_nombre(const marco::json::Documento& d) {
  Nombre n;
  marco::json::LectorRegistro l(d.valor, d, "struct Nombre", {"nombre"});
  l.campo(0, n.nombre);
  if (auto e = l.fin()) return marco::Fallo{e->texto()};
  return n;
}

inline marco::Tarea<marco::Respuesta> tarde(std::size_t n) {
  co_return marco::responder_json(nlohmann::json{{"n", n}});
}

// A fresh table and limiter per input, so that every run starts from the same state.
inline std::unique_ptr<marco::Aplicacion> aplicacion() {
  using marco::Contexto;
  marco::Router r;
  auto fijo = std::make_shared<const std::string>(R"({"fijo":true})");
  r.get("/peers", [fijo](Contexto&) { return marco::responder_fijo(fijo); });
  r.get("/a", [](Contexto& c) { return marco::responder_json(nlohmann::json{{"ruta", c.peticion.ruta}}); });
  r.post_json("/a", [](Contexto& c) { return marco::responder_json(c.documento->valor); });
  r.post_json_crudo("/crudo", [](Contexto& c) {
    auto d = marco::json::parsear(c.peticion.cuerpo);
    if (!d.ok()) return marco::rechazo_json_malformado(d.error());
    return marco::responder_json(nlohmann::json{{"ok", true}});
  });
  r.post_registro("/registro", leer_nombre,
                  [](Contexto&, Nombre n) { return marco::responder_json(nlohmann::json{{"n", n.nombre}}); });
  r.post_texto("/texto", [](Contexto& c) {
    return marco::responder_json(nlohmann::json{{"cabeceras", c.peticion.cabeceras.size()}, {"t", c.peticion.cuerpo.size()}});
  });
  r.get("/tarde", [](Contexto& c) { return tarde(c.peticion.ruta.size()); });
  r.get_ws("/ws", [](marco::ConexionWs&) -> marco::Tarea<void> { co_return; });
  return std::make_unique<marco::Aplicacion>(std::move(r), std::make_shared<marco::Limitador>());
}

// Bytes per read from an input's first byte: 0 all that is waiting, otherwise a power of two from
// 1 to 16 KiB (one-byte reads are a fifteenth of the runs, not most of them: they are slow).
inline std::size_t trozo(std::uint8_t b) { return b == 0 ? 0 : std::size_t{1} << (b % 15); }

inline const marco::LimitesConexion& limites() {
  static const marco::LimitesConexion l;
  return l;
}

}  // namespace fuzz_http
