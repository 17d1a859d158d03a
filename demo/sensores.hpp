// The packet-sensor feeders: each node's XDP sensor reports what a fixed cast of attackers
// does to it (port sweepers, insistent probers, slow scanners; some of them hit two or three
// nodes), one batch a second from the sensor's own address.
#pragma once

#include "red.hpp"

namespace demo::sensores {

void arrancar(Red& red);

}  // namespace demo::sensores
