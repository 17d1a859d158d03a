// Peer relays: every 30 s each node's local view (GET /amenazas/vivas) goes to the other two
// nodes as a federated batch (POST /federacion/amenazas) and a mesh pulse (POST /malla/pulso),
// so the three federations converge and the mesh sees the campaigns that span nodes. The
// service's own bridge never sends anything over the network; this is the network.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "red.hpp"

namespace demo::relevos {

void arrancar(Red& red);

// A local view's entry as a federated record seen by `nodo`, with the export rules of the
// service's bridge (3 ports or 11 events; TTL bands at 100 and 200).
nlohmann::json federada(const nlohmann::json& entrada, const std::string& nodo);

}  // namespace demo::relevos
