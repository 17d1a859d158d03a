// GET /mirel/decisiones: the operator's decisions as a product, without infrastructure data.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "marco/http.hpp"
#include "marco/tarea.hpp"
#include "operador/mirel.hpp"

namespace mirel_producto {

nlohmann::json decisiones_json(const std::string& modelo, const std::vector<mirel::Decision>& historial);
marco::Tarea<marco::Respuesta> decisiones(mirel::Mirel& m);

}  // namespace mirel_producto
