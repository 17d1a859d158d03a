// Frame-internal: an HTTP/2 connection over cleartext (prior knowledge): an nghttp2 server session
// fed from the socket, each stream checked by the route table when its headers end, with its own
// deadlines and the connection's flow control.
#pragma once

#include <memory>

#include "marco/servidor.hpp"
#include "marco/servidor_vigia.hpp"

namespace marco::conexion {

// Serves the session on `t`, whose input holds the connection preface (and maybe more).
template <class Flujo>
Tarea<void> servir_h2(std::shared_ptr<Transporte<Flujo>> t, const Aplicacion& app, const LimitesConexion& limites);

}  // namespace marco::conexion
