// GET /memoria, /zk and /memoria-zk: the attack-memory and verifiable-computation offers and
// the catalogue of paid resources, all fixed documents built from one resource table.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "marco/rutas.hpp"

namespace memoria_zk {

struct Recurso {
  std::string_view ruta;
  std::string_view valor;
  double precio_usdc;
  std::optional<std::string_view> limitacion;
};

nlohmann::json memoria();
nlohmann::json zk();
nlohmann::json catalogo();

marco::Router router();

}  // namespace memoria_zk
