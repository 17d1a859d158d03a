// GET /panel/estado: four documents read at once (three of this service's own routes over
// loopback and the reward engine's status), side by side, null where a source failed.
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "marco/http.hpp"
#include "marco/rutas.hpp"

namespace panel {

// Fixed addresses: they follow neither the listening port nor the engine's configured URL.
inline constexpr std::array<std::string_view, 4> kFuentes = {
    "http://127.0.0.1:8151/talvek/escudo",
    "http://127.0.0.1:8151/edge/htlc",
    "http://127.0.0.1:8151/federacion/amenazas",
    "http://127.0.0.1:5000/status",
};

// The reply from the four bodies in the order of kFuentes (nothing: the read failed).
nlohmann::json componer(const std::array<std::optional<std::string>, 4>& cuerpos);

// Handler.
marco::Tarea<marco::Respuesta> estado();
// GET /panel/estado.
marco::Router router();

}  // namespace panel
