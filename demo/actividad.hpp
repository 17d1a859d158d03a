// The rest of what moves around the nodes: swarm workers reporting (norte's GPU miner goes
// silent for minutes at a time), swap offers proposed and claimed, one signed guardian per
// node, and once a minute per node a signed attestation (credited by the node, then by its
// reward engine) and a signed payment webhook (now and then a redelivery).
#pragma once

#include "red.hpp"

namespace demo::actividad {

void arrancar(Red& red);

}  // namespace demo::actividad
