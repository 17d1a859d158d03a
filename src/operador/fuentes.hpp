// What the operator reads each cycle, from the three states that keep it.
#pragma once

#include <memory>

#include "operador/mirel.hpp"

namespace amenazas {
class RegistroAmenazas;
}
namespace swarm {
class RegistroSwarm;
}
namespace resonancia {
class Resonancia;
}

namespace mirel {

// The threat counts, then the swarm counts, then the resonance snapshot, one after the other.
marco::Tarea<Observado> leer_fuentes(std::shared_ptr<amenazas::RegistroAmenazas> amenazas,
                                     std::shared_ptr<swarm::RegistroSwarm> swarm,
                                     std::shared_ptr<resonancia::Resonancia> resonancia);

Mirel::Lector lector(std::shared_ptr<amenazas::RegistroAmenazas> amenazas, std::shared_ptr<swarm::RegistroSwarm> swarm,
                     std::shared_ptr<resonancia::Resonancia> resonancia);

}  // namespace mirel
