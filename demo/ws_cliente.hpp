// A WebSocket client of a node's /ws that prints every live event as one line; it connects
// again (every 2 s) whenever the node is not there.
#pragma once

#include <cstdint>
#include <string>

namespace demo::ws_cliente {

// Runs until the process ends.
void ejecutar(std::uint16_t puerto, const std::string& origen);

// One printable line for a message of /ws.
std::string linea(const std::string& mensaje);

}  // namespace demo::ws_cliente
