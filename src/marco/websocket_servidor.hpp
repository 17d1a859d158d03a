// Frame-internal: hands an HTTP/1.1 connection whose route is a WebSocket to the WebSocket layer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "marco/http.hpp"
#include "marco/rutas.hpp"

namespace spdlog {
class logger;
}

namespace marco {

// Answers the upgrade (or the WebSocket layer's refusal for a request that is not one) and runs
// the route's handler on the upgraded connection. A client that reads nothing for `sin_lectura`
// while data waits for it is dropped; one that reads has no idle limit. With a request log, the
// handshake's reply is a line of it (`inicio`: the request's first byte).
Tarea<void> atender_websocket(boost::asio::ip::tcp::socket socket, const Peticion& peticion,
                              const std::string& objetivo, const std::string& metodo,
                              const ManejadorWs& manejador, std::chrono::seconds sin_lectura,
                              spdlog::logger* registro, std::chrono::steady_clock::time_point inicio);

}  // namespace marco
