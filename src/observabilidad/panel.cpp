/*
 * Builds the combined status reply. estado sends one GET per address in kFuentes through
 * pedir_todas and keeps each body that arrived in the matching slot of a four-slot array. componer
 * parses each slot, places it under a fixed key and counts the sources that produced JSON. A slot
 * that failed at either step becomes null, so one dead source never hides the other three.
 */
#include "observabilidad/panel.hpp"

#include <nlohmann/json.hpp>

#include "marco/cliente.hpp"
#include "marco/json.hpp"

namespace panel {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;

namespace {

// The body as JSON, or null when it is missing or not JSON. The status is not inspected.
json leer(const std::optional<std::string>& cuerpo) {
  if (!cuerpo) return nullptr;
  auto doc = marco::json::parsear(*cuerpo);
  if (!doc.ok()) return nullptr;
  return std::move(doc->valor);
}

}  // namespace

json componer(const std::array<std::optional<std::string>, 4>& cuerpos) {
  json shield = leer(cuerpos[0]);
  json atomic_swap = leer(cuerpos[1]);
  json federation = leer(cuerpos[2]);
  json nuvel = leer(cuerpos[3]);
  // Counts non-null documents only, so a body that parses to JSON null counts as not alive; for
  // example, shield and nuvel answering gives modules_alive 2.
  int vivos = 0;
  for (const json* v : {&shield, &atomic_swap, &federation, &nuvel})
    if (!v->is_null()) ++vivos;
  return json{
      {"atomic_swap", std::move(atomic_swap)},
      {"federation", std::move(federation)},
      {"modules_alive", vivos},
      {"modules_total", 4},
      {"note", "one read instead of twenty; nulls mean not measurable right now, never a placeholder value"},
      {"nuvel", std::move(nuvel)},
      {"rule", "modules run together or not at all"},
      {"shield", std::move(shield)},
  };
}

Tarea<Respuesta> estado() {
  std::vector<marco::cliente::Solicitud> solicitudes;
  for (auto url : kFuentes) {
    marco::cliente::Solicitud s;
    s.url = std::string(url);
    s.limite = std::chrono::seconds(5);
    solicitudes.push_back(std::move(s));
  }
  auto respuestas = co_await marco::cliente::pedir_todas(std::move(solicitudes));
  // The slots stay aligned with kFuentes by index, which is what lets componer name them by
  // position.
  std::array<std::optional<std::string>, 4> cuerpos;
  for (std::size_t i = 0; i < cuerpos.size(); ++i)
    if (respuestas[i].ok()) cuerpos[i] = std::move(respuestas[i]->cuerpo);
  co_return marco::responder_json(componer(cuerpos));
}

marco::Router router() {
  marco::Router rt;
  rt.get("/panel/estado", [](marco::Contexto&) { return estado(); });
  return rt;
}

}  // namespace panel
