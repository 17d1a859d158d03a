// Threat registry: sensor records folded into one profile per source address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "amenazas/lote_xdp.hpp"
#include "amenazas/perfiles.hpp"
#include "marco/http.hpp"
#include "marco/mutex_async.hpp"
#include "marco/rutas.hpp"

namespace amenazas {

struct Resumen {
  std::uint64_t ips = 0;
  std::uint64_t eventos = 0;
  std::uint64_t sondeos = 0;
  std::uint64_t barridos = 0;  // profiles with more than 3 ports
};

class RegistroAmenazas {
 public:
  RegistroAmenazas() = default;
  RegistroAmenazas(const RegistroAmenazas&) = delete;
  RegistroAmenazas& operator=(const RegistroAmenazas&) = delete;

  // Lock order: perfiles before eventos; every writer of eventos holds perfiles, so a reader
  // holding perfiles sees a count that matches the profiles.
  marco::Protegido<Perfiles> perfiles;
  marco::Protegido<std::uint64_t> eventos{0};

  // Folds a whole batch under one hold of perfiles.
  marco::Tarea<void> aplicar(LoteXdp lote);
  marco::Tarea<Resumen> resumen();
  // A copy of every profile; perfiles is released at once.
  marco::Tarea<std::vector<PerfilAmenaza>> copiar_perfiles();
};

void plegar(Perfiles& perfiles, std::string_view ip, const EventoXdp& e);
void plegar(Perfiles& perfiles, const LoteXdp& lote);
std::string_view clasificar(const PerfilAmenaza& p);
std::string_view so_probable(std::uint8_t ttl);
Resumen resumir(const Perfiles& perfiles, std::uint64_t eventos);
// The text of GET /amenazas/vivas: entries by sondeos, largest first (stable).
std::string publicar(const Perfiles& perfiles, std::uint64_t eventos);

// Handlers. `cuerpo` is the raw request body: the batch is read straight into typed records.
marco::Tarea<marco::Respuesta> recibir(RegistroAmenazas& r, std::string_view cuerpo);
marco::Tarea<marco::Respuesta> amenazas(RegistroAmenazas& r);

// POST /kernel-event, /xdp/evento, /trace/evento and GET /amenazas/vivas.
marco::Router router(std::shared_ptr<RegistroAmenazas> r);

}  // namespace amenazas
