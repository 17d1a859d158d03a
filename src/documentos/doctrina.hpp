// GET /doctrina: the network's doctrine, a fixed document.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "marco/rutas.hpp"

namespace doctrina {

nlohmann::json documento();
marco::Router router();

}  // namespace doctrina
