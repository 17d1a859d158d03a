// The node's ZeroMQ notification feeds: one SUB socket per feed, each blocking on a thread of
// its own, turning every notification into a chain event for the broadcaster.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventos/websocket.hpp"

namespace websocket {

// The chain event of one multipart notification: the second part is the body (the topic before
// it and anything after it are ignored). Nothing when there are fewer than two parts.
std::optional<std::string> evento_de(const std::vector<std::string>& partes, std::string_view tipo, std::int64_t ts);

// The subscriber loop, blocking for the life of the process: subscribes to every topic of
// `endpoint` and publishes each notification labelled `tipo`. Returns only when the socket
// cannot be created or connected (a malformed endpoint; a node that is merely down is not an
// error), after its console line.
void suscribir(const std::string& endpoint, const std::string& tipo, Difusor& difusor);

// Runs `suscribir` on a dedicated thread that holds the broadcaster; returns at once.
void arrancar_zmq(std::string endpoint, std::string tipo, std::shared_ptr<Difusor> difusor);

}  // namespace websocket
