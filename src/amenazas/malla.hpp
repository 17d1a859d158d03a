// Attack mesh: short reports (pulses) of every node turned into an attack climate.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "marco/http.hpp"
#include "marco/mutex_async.hpp"
#include "marco/rutas.hpp"

namespace marco::json {
struct Documento;
}

namespace malla {

struct Pulso {
  std::string nodo;
  std::int64_t ts = 0;  // receiving time, Unix seconds of this node's clock
  std::uint64_t sondeos = 0;
  std::uint64_t ips = 0;       // addresses listed; kept, read by no view
  std::uint64_t barridos = 0;  // kept, read by no view
};

// Source address -> the nodes that listed it, in order of first report. Never pruned.
struct Origenes {
  std::unordered_map<std::string, std::vector<std::string>> nodos;
  std::uint64_t coordinados = 0;  // addresses listed by two or more nodes
};
using Pulsos = std::deque<Pulso>;  // arrival order

class Malla {
 public:
  Malla() = default;
  Malla(const Malla&) = delete;
  Malla& operator=(const Malla&) = delete;

  // Lock order: origenes before pulsos.
  marco::Protegido<Origenes> origenes;
  marco::Protegido<Pulsos> pulsos;

  // Records the addresses, then the pulse, dropping pulses 24 hours old or older at `ahora`.
  // Takes the two locks one after the other, never both.
  marco::Tarea<void> registrar(Pulso p, std::vector<std::string> ips, std::int64_t ahora);
};

void anotar_origenes(Origenes& o, const std::string& nodo, const std::vector<std::string>& ips);
void anotar_pulso(Pulsos& pulsos, Pulso p, std::int64_t ahora);

// The last hour against the hour before.
struct Tendencia {
  std::uint64_t ultima_hora = 0;
  std::uint64_t hora_previa = 0;
  double pct = 0.0;  // rounded to a whole number, halves away from zero
};
Tendencia medir_tendencia(const Pulsos& pulsos, std::int64_t ahora);
std::string_view estado_clima(const Tendencia& t);
// The climate reply from the trend and the two parts (held together, origenes first).
nlohmann::json armar_clima(const Tendencia& t, const Origenes& o, const Pulsos& pulsos);

// A POST body: every part optional, defaults for anything missing or ill-typed.
struct LecturaPulso {
  Pulso pulso;
  std::vector<std::string> ips;
};
LecturaPulso leer_pulso(const nlohmann::json& cuerpo);

// Handlers.
marco::Tarea<marco::Respuesta> pulso(Malla& m, const marco::json::Documento& cuerpo);
marco::Tarea<marco::Respuesta> clima(Malla& m);

// GET /malla/clima, POST /malla/pulso.
marco::Router router(std::shared_ptr<Malla> m);

}  // namespace malla
