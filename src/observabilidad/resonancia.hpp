// Resonance monitor: every pass measures the node's mempool and fee estimate, the proving
// service's health check and the sensor feed, and condenses them into one snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "marco/http.hpp"
#include "marco/reloj.hpp"
#include "marco/rutas.hpp"

namespace amenazas {
class RegistroAmenazas;
}

namespace resonancia {

// Twelve values in their published order; all zero before the first measurement.
struct Instantanea {
  double mempool_size = 0.0;
  double mempool_bytes = 0.0;
  double fee_rate = 0.0;
  double zk_latencia_ms = 0.0;
  double zk_up = 0.0;
  double talvek_up = 0.0;
  double talvek_health = 0.0;
  double flujo_eventos_min = 0.0;
  double desfase_s = 0.0;
  double fuentes_vivas = 0.0;
  double score = 0.0;
  double scrape_ok = 0.0;
};

// Time limit of every outside call of a pass.
inline constexpr std::chrono::seconds kLimite{5};

class Resonancia {
 public:
  Resonancia(std::string rpc, std::string zk_url);
  Resonancia(const Resonancia&) = delete;
  Resonancia& operator=(const Resonancia&) = delete;

  const std::string url_rpc;  // the node's JSON-RPC URL
  const std::string zk_url;   // base URL of the proving service

  // A copy of the latest snapshot.
  marco::Tarea<Instantanea> ultima();
  // Replaces the snapshot whole.
  void publicar(const Instantanea& nueva);
  // One call to the node with id "res" ([6] as params for "estimatesmartfee", [] otherwise):
  // the reply's "result", or nothing.
  marco::Tarea<std::optional<nlohmann::json>> rpc(std::string metodo) const;

 private:
  // Held only to copy or replace, never across a suspension nor with another lock: a plain
  // mutex serves, and a scrape pays no wait queue for it.
  mutable std::mutex m_;
  // State below is protected by m_.
  Instantanea instantanea_;
};

// What one pass gathered.
struct Lecturas {
  bool mempool_respondio = false;  // getmempoolinfo gave a result (null included)
  double mempool_size = 0.0;
  double mempool_bytes = 0.0;
  double fee_rate = 0.0;
  std::optional<double> zk_latencia_ms;  // nothing: no 2xx answer to the health check
  std::uint64_t eventos = 0;             // threat registry counts
  std::uint64_t sondeos = 0;
};

// Fill `l` from the getmempoolinfo / estimatesmartfee results (nullptr: no answer).
void leer_mempool(const nlohmann::json* resultado, Lecturas& l);
void leer_tarifa(const nlohmann::json* resultado, Lecturas& l);

// Events per minute since 00:00 UTC of `ahora` (minutes floored at 1).
double flujo_por_minuto(std::uint64_t eventos, std::int64_t ahora);
// In [0, 1]: mempool 0.4 (empty is best), proving-service latency 0.3, sensor feed 0.3.
double puntuar(double mempool_size, double zk_latencia_ms, double zk_up, double talvek_health);
Instantanea componer(const Lecturas& l, std::int64_t ahora);

// The twelve members in their order, each with a decimal point.
std::string texto(const Instantanea& i);

// One pass: the node, the proving service and the registry, read without holding any lock;
// the time of the snapshot is read from `reloj` once the readings are in.
marco::Tarea<Instantanea> medir(const Resonancia& r, amenazas::RegistroAmenazas& amenazas,
                                marco::Reloj& reloj = *marco::reloj_del_sistema());
// Measures at once, then every `intervalo` on `reloj`, forever.
marco::Tarea<void> bucle(std::shared_ptr<Resonancia> r, std::shared_ptr<amenazas::RegistroAmenazas> amenazas,
                         std::shared_ptr<marco::Reloj> reloj, std::chrono::steady_clock::duration intervalo);

// GET /resonancia.
marco::Tarea<marco::Respuesta> servir(Resonancia& r);
marco::Router router(std::shared_ptr<Resonancia> r);

}  // namespace resonancia
