// Frame-internal: an HTTP/1.1 connection: requests parsed by Beast into the route table's request,
// keep-alive and pipelining, bodies read only for routes that read them, WebSocket upgrades.
#pragma once

#include <memory>

#include "marco/servidor.hpp"
#include "marco/servidor_vigia.hpp"

namespace marco::conexion {

// Serves requests on `t` (whose input may already hold bytes) until the client or a limit ends it.
template <class Flujo>
Tarea<void> servir_h1(std::shared_ptr<Transporte<Flujo>> t, const Aplicacion& app, const LimitesConexion& limites);

}  // namespace marco::conexion
