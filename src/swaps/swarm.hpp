// Worker swarm: heartbeat reports judged by silence alone. Its routes also serve the board of
// HTLC records posted by outside tools (swaps/tablero_htlc.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marco/http.hpp"
#include "marco/mutex_async.hpp"
#include "marco/resultado.hpp"
#include "marco/rutas.hpp"
#include "marco/tablero_texto.hpp"
#include "swaps/tablero_htlc.hpp"

namespace marco::json {
struct Documento;
}

namespace swarm {

struct Worker {
  std::string nombre;
  std::string tipo;
  std::uint64_t intervalo_esperado_s = 0;
  std::string estado = "null";  // the worker's own status value, as compact JSON text
  std::int64_t ultimo_reporte = 0;
  std::uint64_t reportes = 0;
};

// Workers in order of first report, each with its list entry (written once per report, the
// seconds of silence going in at the cut); never removed.
struct Enjambre {
  marco::TableroTexto<Worker> tablero;  // by name
  std::vector<std::int64_t> limites;    // limite_de of each worker, by position: counting reads 8 bytes a worker
};

struct Resumen {
  std::uint64_t vivos = 0;
  std::uint64_t mudos = 0;
};

class RegistroSwarm {
 public:
  RegistroSwarm() = default;
  RegistroSwarm(const RegistroSwarm&) = delete;
  RegistroSwarm& operator=(const RegistroSwarm&) = delete;

  // Lock order: workers before htlcs. Only GET /swarm holds both; everything else holds one.
  marco::Protegido<Enjambre> workers;
  marco::Protegido<TableroHtlc> htlcs;

  // Alive and silent workers now.
  marco::Tarea<Resumen> resumen();
};

// Silent when more than three expected intervals have passed since the last report.
bool mudo(const Worker& w, std::int64_t ahora);
// The last second in which `w` is alive: silent exactly when now is past it.
std::int64_t limite_de(const Worker& w);
Resumen resumir(const Enjambre& e, std::int64_t ahora);

// The four request fields of a report (from an object or an array of four values).
marco::Resultado<Worker> leer_worker(const nlohmann::json& valor, const marco::json::Documento& doc);
// Stores a report received at `ahora`; gives the new report count.
std::uint64_t registrar_reporte(Enjambre& e, Worker w, std::int64_t ahora);
std::string vista_texto(const Enjambre& e, std::size_t htlcs_activos, std::int64_t ahora);

// Handlers.
marco::Tarea<marco::Respuesta> vista(RegistroSwarm& r);
marco::Tarea<marco::Respuesta> reporte(RegistroSwarm& r, Worker w);
marco::Tarea<marco::Respuesta> htlc_lista(RegistroSwarm& r);
marco::Tarea<marco::Respuesta> htlc_registrar(RegistroSwarm& r, const marco::json::Documento& cuerpo);

// GET /swarm, POST /swarm/reporte, GET /htlc, POST /htlc/registrar.
marco::Router router(std::shared_ptr<RegistroSwarm> r);

}  // namespace swarm
