// Threat registry: sensor records folded into one profile per source address.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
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

namespace amenazas {

// One packet record from the sensor.
struct EventoXdp {
  std::uint64_t ts = 0;  // the sensor's own time unit
  std::string src_ip;
  std::uint16_t dst_port = 0;
  std::string proto;
  std::uint8_t tcp_flags = 0;
  std::uint32_t pkt_size = 0;
  std::uint8_t ttl = 0;
  std::string iface;
  std::string hmac;  // carried by the format, not verified
};

struct PerfilAmenaza {
  std::string ip;
  std::vector<std::uint16_t> puertos;   // distinct, in order of first sight
  std::vector<std::uint8_t> flags_tcp;  // distinct whole bytes, in order of first sight
  std::uint64_t primer_visto = 0;
  std::uint64_t ultimo_visto = 0;  // ts of the last event processed, not the largest
  std::uint64_t sondeos = 0;
  std::uint8_t ttl = 0;  // of the last event processed
};

struct Resumen {
  std::uint64_t ips = 0;
  std::uint64_t eventos = 0;
  std::uint64_t sondeos = 0;
  std::uint64_t barridos = 0;  // profiles with more than 3 ports
};

using Perfiles = std::unordered_map<std::string, PerfilAmenaza>;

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
  marco::Tarea<void> aplicar(std::vector<EventoXdp> lote);
  marco::Tarea<Resumen> resumen();
  // A copy of every profile; perfiles is released at once.
  marco::Tarea<std::vector<PerfilAmenaza>> copiar_perfiles();
};

// A batch (array) or one record; nothing when any record is invalid or the batch is empty.
std::optional<std::vector<EventoXdp>> leer_lote(const nlohmann::json& valor, const marco::json::Documento& doc);

void plegar(Perfiles& perfiles, const EventoXdp& e);
std::string_view clasificar(const PerfilAmenaza& p);
std::string_view so_probable(std::uint8_t ttl);
Resumen resumir(const Perfiles& perfiles, std::uint64_t eventos);
nlohmann::json publicar(const Perfiles& perfiles, std::uint64_t eventos);

// Handlers.
marco::Tarea<marco::Respuesta> recibir(RegistroAmenazas& r, const marco::json::Documento& cuerpo);
marco::Tarea<marco::Respuesta> amenazas(RegistroAmenazas& r);

// POST /kernel-event, /xdp/evento, /trace/evento and GET /amenazas/vivas.
marco::Router router(std::shared_ptr<RegistroAmenazas> r);

}  // namespace amenazas
