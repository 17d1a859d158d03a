/*
 * Shapes the operator's history into the public decisions report. decisiones copies the history,
 * and decisiones_json counts the decisions that named a tool and those marked executed. It then
 * lists up to the 20 newest decisions beside fixed explanatory texts.
 */
#include "operador/mirel_producto.hpp"

#include <cmath>

namespace mirel_producto {

using nlohmann::json;

json decisiones_json(const std::string& modelo, const std::vector<mirel::Decision>& historial) {
  std::uint64_t con_accion = 0, autonomas = 0;
  for (const auto& d : historial) {
    if (d.herramienta) ++con_accion;
    if (d.ejecutada) ++autonomas;
  }
  // The share of proposed actions that ran without a human, rounded to two decimals: 3 of 7 gives
  // 42.857, which rounds to 43, so the ratio is 0.43. With no proposed action the ratio is 0.
  const double ratio = con_accion > 0
                           ? std::round(static_cast<double>(autonomas) / static_cast<double>(con_accion) * 100.0) / 100.0
                           : 0.0;
  json lista = json::array();
  for (auto it = historial.rbegin(); it != historial.rend() && lista.size() < 20; ++it) {
    // Each entry sets requeria_autorizacion when a tool was named but not marked executed, so a
    // decision with no tool never requires authorization.
    lista.push_back({{"ejecutada", it->ejecutada},
                     {"herramienta", it->herramienta ? json(*it->herramienta) : json(nullptr)},
                     {"momento", it->momento},
                     {"observacion", it->observacion},
                     {"razon", it->razon},
                     {"requeria_autorizacion", it->herramienta.has_value() && !it->ejecutada}});
  }
  return json{
      {"como_decide",
       {{"modelo_en_zona_gris", "el modelo solo interviene cuando el estado es ambiguo"},
        {"permisos", "nada que mueva dinero o toque produccion se ejecuta sin autorizacion humana"},
        {"reglas_primero", "condiciones claras y graves las resuelve una regla determinista, no el modelo"}}},
      {"decisiones", std::move(lista)},
      {"estadisticas",
       {{"con_accion_propuesta", con_accion},
        {"decisiones_totales", historial.size()},
        {"ejecutadas_sin_humano", autonomas},
        {"ratio_autonomia", ratio}}},
      {"modelo", modelo},
      {"nota", "no incluye IPs ni datos de infraestructura: para inteligencia de atacantes ver /amenazas/vivas"},
      {"producto", "Mirel — decisiones de un operador autonomo"},
  };
}

marco::Tarea<marco::Respuesta> decisiones(mirel::Mirel& m) {
  co_return marco::responder_json(decisiones_json(m.modelo, co_await m.historial()));
}

}  // namespace mirel_producto
