/*
 * Turns the local threat profiles into federated records and a pulse for this node, and runs that
 * relay on a timer. bucle sleeps, then calls pasada. pasada copies the registry's profiles and
 * exports each through exportar, which sets the classification, the likely system and the clamped
 * times, into the federation. It then builds the pulse with pulso_local and registers it in the
 * mesh.
 */
#include "amenazas/puente.hpp"

#include <chrono>
#include <limits>


namespace puente {

using marco::Tarea;

namespace {

// The sensor's u64 times in the store's i64: a time beyond its range stays the largest one
// instead of turning negative.
std::int64_t como_i64(std::uint64_t t) {
  // Example: a time of 2^63 exceeds the i64 maximum and is stored as that maximum, not as a
  // negative number.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(t > max ? max : t);
}

}  // namespace

std::string_view clasificar_export(const amenazas::PerfilAmenaza& p) {
  // Port count is checked first: 3 ports with 50 events is a sweep, while 2 ports with 11 events
  // is insistent.
  if (p.puertos.size() >= 3) return "barrido de puertos";
  if (p.sondeos >= 11) return "sondeo insistente";
  return "sondeo aislado";
}

std::string_view so_probable_export(std::uint8_t ttl) {
  if (ttl <= 100) return "linux/unix";
  if (ttl <= 200) return "windows";
  return "red/router";
}

federacion::AmenazaFederada exportar(const amenazas::PerfilAmenaza& p, const std::string& nodo) {
  return exportar(p, amenazas::Nombre(nodo));
}

federacion::AmenazaFederada exportar(const amenazas::PerfilAmenaza& p, const amenazas::Nombre& nodo) {
  federacion::AmenazaFederada a;
  a.ip = p.ip;
  a.clasificacion = clasificar_export(p);
  a.sondeos = p.sondeos;
  a.puertos = p.puertos;
  a.flags_tcp = p.flags_tcp;
  a.ttl = p.ttl;
  a.so_probable = so_probable_export(p.ttl);
  a.visto_en = {nodo};
  a.primer_visto = como_i64(p.primer_visto);
  a.ultimo_visto = como_i64(p.ultimo_visto);
  return a;
}

PulsoLocal pulso_local(const std::vector<amenazas::PerfilAmenaza>& perfiles, const std::string& nodo,
                       std::int64_t ahora) {
  PulsoLocal l;
  l.pulso.nodo = nodo;
  l.pulso.ts = ahora;
  l.pulso.ips = perfiles.size();
  for (const auto& p : perfiles) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // Saturating sum: once adding a profile's events would pass the u64 maximum, the total stays
    // at the maximum instead of wrapping.
    l.pulso.sondeos = l.pulso.sondeos > max - p.sondeos ? max : l.pulso.sondeos + p.sondeos;
    if (p.puertos.size() >= 3) ++l.pulso.barridos;
    l.ips.anadir(p.ip);
  }
  return l;
}

Tarea<void> pasada(const std::string& nodo, amenazas::RegistroAmenazas& registro, federacion::Federacion& federacion,
                   malla::Malla& malla, std::int64_t ahora) {
  // The later awaits work on this copied vector, not on the registry itself.
  std::vector<amenazas::PerfilAmenaza> perfiles = co_await registro.copiar_perfiles();
  if (perfiles.empty()) co_return;  // an idle node neither refreshes its entry nor pulses
  std::vector<federacion::AmenazaFederada> registros;
  registros.reserve(perfiles.size());
  const amenazas::Nombre nombre(nodo);  // one object for every record of the pass
  for (const auto& p : perfiles) registros.push_back(exportar(p, nombre));
  // Federation first, mesh second, each awaited to completion before the next starts.
  co_await federacion.absorber(nodo, std::move(registros), ahora);
  PulsoLocal l = pulso_local(perfiles, nodo, ahora);
  co_await malla.registrar(std::move(l.pulso), std::move(l.ips), ahora);
}

Tarea<void> bucle(std::string nodo, std::shared_ptr<amenazas::RegistroAmenazas> registro,
                  std::shared_ptr<federacion::Federacion> federacion, std::shared_ptr<malla::Malla> malla,
                  std::shared_ptr<marco::Reloj> reloj) {
  for (;;) {
    co_await reloj->dormir(std::chrono::seconds(30));
    // The time is read after the sleep, so each pass carries its own timestamp.
    co_await pasada(nodo, *registro, *federacion, *malla, reloj->ahora());
  }
}

}  // namespace puente
