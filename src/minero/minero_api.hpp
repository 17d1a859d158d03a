// The miner's HTTP face: GET /minero/info publishes the rules, POST /minero/minar runs one
// bounded search on the blocking pool and reports the find.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "marco/http.hpp"
#include "marco/mutex_async.hpp"
#include "marco/rutas.hpp"
#include "marco/tarea.hpp"
#include "minero/minero.hpp"

namespace marco::json {
struct Documento;
}

namespace minero_api {

// Searches running at once. Each one already spreads over every core (up to 64 threads), so a
// third would add no hashing, only split the machine further; two let a short search run
// beside a long one. Later requests wait in arrival order, holding no thread.
inline constexpr unsigned kBusquedasSimultaneas = 2;

struct EstadoMinero {
  explicit EstadoMinero(std::string nodo_rpc, unsigned n_busquedas = kBusquedasSimultaneas);
  EstadoMinero(const EstadoMinero&) = delete;
  EstadoMinero& operator=(const EstadoMinero&) = delete;

  const std::string nodo_rpc;
  const std::shared_ptr<const std::string> info;  // GET /minero/info, serialised once
  marco::SemaforoAsync busquedas;  // searches running, admitted in arrival order
};

// A search request as read from the body (any JSON value; see leer_peticion).
struct PeticionMinar {
  minero::Cabecera cabecera;
  std::int32_t karma_score = 0;
  std::uint64_t nuvel_quemado = 0;
  std::uint32_t edad_bloques = 0;
  unsigned hilos = 1;
  std::uint32_t limite_s = 30;
};

// Every key optional; a missing key or a value of the wrong JSON type takes its default.
// `ahora` gives the default "tiempo", `hilos_por_defecto` the default thread count.
PeticionMinar leer_peticion(const nlohmann::json& cuerpo, std::int64_t ahora, unsigned hilos_por_defecto);

// Hex digits after an optional "+", base 16, into 32 bits; nothing on overflow or a bad digit.
std::optional<std::uint32_t> leer_bits(std::string_view texto);

// Processors this process may run on, at most 64; 4 when that cannot be learnt.
unsigned hilos_disponibles();

nlohmann::json info_json(const std::string& nodo_rpc);
nlohmann::json respuesta(const std::optional<minero::Hallazgo>& h);

// Handlers.
marco::Respuesta info(const EstadoMinero& e);
marco::Tarea<marco::Respuesta> minar(EstadoMinero& e, const marco::json::Documento& cuerpo);

// GET /minero/info, POST /minero/minar.
marco::Router router(std::shared_ptr<EstadoMinero> e);

}  // namespace minero_api
