// Frame-internal: one port for both protocols. A new connection is read until its bytes match the
// 24-byte HTTP/2 connection preface or diverge from it, then served as h2c or HTTP/1.1.
#pragma once

#include <memory>

#include "marco/servidor.hpp"
#include "marco/servidor_vigia.hpp"

namespace marco::conexion {

// Serves an accepted socket, whose place among the open connections is `plaza`.
Tarea<void> atender_socket(tcp::socket socket, Plaza plaza, std::shared_ptr<const Aplicacion> app,
                           const LimitesConexion& limites);

}  // namespace marco::conexion
