// GET /mirel/operadora: the operator's rules of action, its action log and whether it acts.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "marco/http.hpp"
#include "marco/mutex_async.hpp"
#include "marco/rutas.hpp"

namespace operadora {

// One logged action; the prediction is written before acting.
struct Accion {
  std::string que;
  std::string por_que;
  std::string esperado;
  std::optional<std::string> resultado;
  std::int64_t momento = 0;
  std::optional<bool> acerto;  // absent while the action is open
};

struct Operadora {
  explicit Operadora(bool activa_) : activa(activa_) {}
  Operadora(const Operadora&) = delete;
  Operadora& operator=(const Operadora&) = delete;

  // Taken one at a time: acciones, then activa.
  marco::Protegido<bool> activa;
  marco::Protegido<std::vector<Accion>> acciones;
};

// Enabled unless the value is exactly "false".
bool activa_desde(const std::optional<std::string>& valor);

nlohmann::json documento(bool activa, const std::vector<Accion>& acciones);
marco::Tarea<marco::Respuesta> estado(Operadora& o);
marco::Router router(std::shared_ptr<Operadora> o);

}  // namespace operadora
