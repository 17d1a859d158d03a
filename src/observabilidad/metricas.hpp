// GET /metrics: the Prometheus text exposition of the threat registry, the worker swarm, the
// HTLC offers and the latest resonance snapshot, read live at each scrape.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "amenazas/amenazas.hpp"
#include "marco/http.hpp"
#include "marco/rutas.hpp"
#include "observabilidad/resonancia.hpp"
#include "swaps/edge_htlc.hpp"
#include "swaps/swarm.hpp"

namespace metricas {

// The four sources, in the order they are read.
struct FuentesMetricas {
  std::shared_ptr<amenazas::RegistroAmenazas> amenazas;
  std::shared_ptr<swarm::RegistroSwarm> swarm;
  std::shared_ptr<edge_htlc::RegistroHtlc> htlc;
  std::shared_ptr<resonancia::Resonancia> resonancia;
};

// One scrape's values.
struct Lectura {
  amenazas::Resumen amenazas;
  swarm::Resumen swarm;
  edge_htlc::Cuentas htlc;
  resonancia::Instantanea resonancia;
};

// Shortest text that reads back to `v`, positional (no exponent); "NaN", "inf", "-inf".
std::string numero(double v);
// The 17 metrics, three lines each.
std::string exponer(const Lectura& l);

// Each source is read through its own operation, one lock at a time.
marco::Tarea<marco::Respuesta> metrics(const FuentesMetricas& f);
marco::Router router(std::shared_ptr<const FuentesMetricas> f);

}  // namespace metricas
