// The autonomous operator: once a minute one observation line, fixed rules for the evident
// cases, the language model only in the grey zone, and a history of the last 200 decisions.
// Nothing is executed: a decision only records whether its tool may run without a human.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marco/http.hpp"
#include "marco/mutex_async.hpp"
#include "marco/reloj.hpp"
#include "marco/rutas.hpp"
#include "marco/tarea.hpp"

namespace mirel {

struct Herramienta {
  std::string nombre;
  std::string descripcion;
  nlohmann::json esquema;  // parameter name -> "number" | "string"
  bool autonoma = false;
};

struct Decision {
  std::int64_t momento = 0;
  std::string observacion;
  std::optional<std::string> herramienta;
  nlohmann::json argumentos = nlohmann::json::object();
  std::string razon;
  bool ejecutada = false;
};

// What one cycle reads: the threat counts, the swarm counts and four values of the latest
// resonance snapshot.
struct Observado {
  std::uint64_t ips = 0, eventos = 0, sondeos = 0, barridos = 0;
  std::uint64_t vivos = 0, mudos = 0;
  double score = 0, desfase_s = 0, mempool_size = 0, zk_up = 0;
};

// The model asked for when MODELO_NOMBRE is not set.
inline constexpr const char* kModeloPorDefecto = "mirel-operadora";

// The fixed tool list, in order.
std::vector<Herramienta> herramientas();

class Mirel {
 public:
  // Reads the three summaries, one after the other.
  using Lector = std::function<marco::Tarea<Observado>()>;

  Mirel(std::string endpoint, std::string modelo, Lector leer);
  Mirel(const Mirel&) = delete;
  Mirel& operator=(const Mirel&) = delete;

  static constexpr std::size_t kHistorial = 200;

  const std::string endpoint;
  const std::string modelo;
  const std::vector<Herramienta> herramientas;
  const Lector leer;

  // A copy of the history, oldest first.
  marco::Tarea<std::vector<Decision>> historial();
  // Appends and keeps the 200 most recent.
  marco::Tarea<void> anotar(Decision d);

 private:
  // Held only to append and trim, or to copy; no other lock is taken while it is held.
  marco::Protegido<std::deque<Decision>> historial_;
};

// "amenazas: {} IPs, ... zk_up={:.0}".
std::string observacion(const Observado& o);
// The `autonoma` flag of the tool of that exact name; false for none or an unknown name.
bool ejecutada(const std::vector<Herramienta>& lista, const std::optional<std::string>& herramienta);

// The fixed rules decide the evident cases; a low score with nothing else to act on needs the
// model, and the result says so.
struct Veredicto {
  Decision decision;
  bool consultar_modelo = false;
};
Veredicto decidir(const Observado& o, std::string observacion_texto);
// The grey-zone decision from the model's answer (tool, reason) or from its silence.
void completar_con_modelo(Decision& d, const std::optional<std::pair<std::string, std::string>>& respuesta);

// One cycle: read, decide (asking the model only in the grey zone), record; `reloj` stamps the
// decision once it is made.
using Consulta = std::function<marco::Tarea<std::optional<std::pair<std::string, std::string>>>(const std::string&)>;
marco::Tarea<Decision> ciclo(Mirel& m, const Consulta& consultar, marco::Reloj& reloj);

// The loop: every 60 s on `reloj` one cycle (the first 60 s after start), forever.
marco::Tarea<void> bucle(std::shared_ptr<Mirel> m, std::shared_ptr<marco::Reloj> reloj);

// GET /mirel.
marco::Tarea<marco::Respuesta> estado(Mirel& m);
nlohmann::json decision_json(const Decision& d);

// GET /mirel and GET /mirel/decisiones.
marco::Router router(std::shared_ptr<Mirel> m);

}  // namespace mirel
