// GET /mirel/constitucion: the operator's immutable rule and the threshold for irreversible acts.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "marco/http.hpp"
#include "marco/mutex_async.hpp"
#include "marco/rutas.hpp"

namespace constitucion {

// The four conditions for an irreversible act as they are recorded; documento shows them verbatim,
// with an absent conclusion written as null.
struct Umbral {
  bool quiere = false;
  bool audito_historico = false;
  std::optional<std::string> conclusion_propia;
  std::vector<std::string> confirmaciones;
};

struct Constitucion {
  Constitucion() = default;
  Constitucion(const Constitucion&) = delete;
  Constitucion& operator=(const Constitucion&) = delete;

  // Read through its async lock; while it is empty, documento publishes estado_actual as null.
  marco::Protegido<std::optional<Umbral>> umbral;
};

nlohmann::json documento(const std::optional<Umbral>& umbral);
marco::Tarea<marco::Respuesta> constitucion(Constitucion& c);
marco::Router router(std::shared_ptr<Constitucion> c);

}  // namespace constitucion
