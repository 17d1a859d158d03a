// Bridge relay: every 30 s, the local threat profiles go to the federated store and, as one
// pulse of this node, to the attack mesh. Nothing leaves the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "amenazas/amenazas.hpp"
#include "amenazas/federacion.hpp"
#include "amenazas/malla.hpp"
#include "marco/reloj.hpp"
#include "marco/tarea.hpp"

namespace puente {

// The export rules, separate from the registry's own view (3 ports and 11 events; TTL bands
// at 100 and 200).
std::string_view clasificar_export(const amenazas::PerfilAmenaza& p);
std::string_view so_probable_export(std::uint8_t ttl);
federacion::AmenazaFederada exportar(const amenazas::PerfilAmenaza& p, const std::string& nodo);
federacion::AmenazaFederada exportar(const amenazas::PerfilAmenaza& p, const amenazas::Nombre& nodo);

// This node's pulse: running totals of the local profiles, and every local address.
struct PulsoLocal {
  malla::Pulso pulso;
  malla::Direcciones ips;
};
PulsoLocal pulso_local(const std::vector<amenazas::PerfilAmenaza>& perfiles, const std::string& nodo,
                       std::int64_t ahora);

// One pass: copy the profiles, then (when there are any) absorb them and register the pulse.
// Never holds two locks at once.
marco::Tarea<void> pasada(const std::string& nodo, amenazas::RegistroAmenazas& registro,
                          federacion::Federacion& federacion, malla::Malla& malla, std::int64_t ahora);

// The loop: one pass every 30 s on `reloj`, the first 30 s after start; it never ends.
marco::Tarea<void> bucle(std::string nodo, std::shared_ptr<amenazas::RegistroAmenazas> registro,
                         std::shared_ptr<federacion::Federacion> federacion, std::shared_ptr<malla::Malla> malla,
                         std::shared_ptr<marco::Reloj> reloj);

}  // namespace puente
