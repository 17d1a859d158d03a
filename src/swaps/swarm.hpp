// Worker swarm: heartbeat reports judged by silence alone, and a board of HTLC records posted by
// outside tools with the time left before each expires.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marco/hash_texto.hpp"
#include "marco/http.hpp"
#include "marco/mutex_async.hpp"
#include "marco/resultado.hpp"
#include "marco/tablero_texto.hpp"
#include "marco/rutas.hpp"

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

// An HTLC record as posted (with "registrado_en"), and what its list entry needs.
struct HtlcExterno {
  std::string registro;        // the record as compact JSON text
  std::string antes;           // entry up to "segundos_restantes":
  std::int64_t expira_en = 0;  // "expira_en" as a signed integer, 0 when it is not one
};

// Records by hash in order of first registration; an entry's time left goes in at its end.
struct TableroHtlc {
  struct Htlc {
    std::string registro;
    std::int64_t expira_en = 0;
  };
  marco::TableroTexto<Htlc> tablero;

  // Stores or replaces the record under `hash`; gives the number of records.
  std::size_t guardar(const std::string& hash, HtlcExterno h);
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
// Seconds until `expira_en`, saturated at the ends of the signed 64-bit range.
std::int64_t segundos_restantes(std::int64_t expira_en, std::int64_t ahora);
// The stored form of a posted record; nothing when it names no hash.
std::optional<std::pair<std::string, HtlcExterno>> preparar_htlc(const nlohmann::json& cuerpo, std::int64_t ahora);

std::string vista_texto(const Enjambre& e, std::size_t htlcs_activos, std::int64_t ahora);
std::string htlc_lista_texto(const TableroHtlc& t, std::int64_t ahora);

// Handlers.
marco::Tarea<marco::Respuesta> vista(RegistroSwarm& r);
marco::Tarea<marco::Respuesta> reporte(RegistroSwarm& r, Worker w);
marco::Tarea<marco::Respuesta> htlc_lista(RegistroSwarm& r);
marco::Tarea<marco::Respuesta> htlc_registrar(RegistroSwarm& r, const marco::json::Documento& cuerpo);

// GET /swarm, POST /swarm/reporte, GET /htlc, POST /htlc/registrar.
marco::Router router(std::shared_ptr<RegistroSwarm> r);

}  // namespace swarm
