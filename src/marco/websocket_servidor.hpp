// Frame-internal: hands an HTTP/1.1 connection whose route is a WebSocket to the WebSocket layer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "marco/http.hpp"
#include "marco/rutas.hpp"

namespace marco {

// Answers the upgrade (or the WebSocket layer's refusal for a request that is not one) and runs
// the route's handler on the upgraded connection.
Tarea<void> atender_websocket(boost::asio::ip::tcp::socket socket, const Peticion& peticion,
                              const std::string& objetivo, const std::string& metodo,
                              const ManejadorWs& manejador);

}  // namespace marco
