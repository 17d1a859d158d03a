// Bulletin board of hash-time-locked swap offers: proposals, claims by preimage, the list.
// Holds no funds and talks to no chain.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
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

namespace edge_htlc {

// Fields in their declared order (also the order of the array form on input).
struct Swap {
  std::string hash;  // 64 hex digits, kept in lower case
  std::string cadena_origen;
  std::string cadena_destino;
  double cantidad_origen = 0.0;
  double cantidad_destino = 0.0;
  std::uint64_t expira_bloque = 0;  // shown, never compared with a height
  std::string estado;               // "propuesto" or "reclamado"
  std::int64_t creado_en = 0;
  std::optional<std::string> preimagen;
};

// Offers by hash in order of first proposal, each with its list entry (written once per change,
// the offer's age in seconds going in at the cut); never removed.
struct Tablero {
  marco::TableroTexto<Swap> ofertas;
  std::uint64_t abiertos = 0;  // offers in "propuesto"

  const Swap* buscar(const std::string& hash) const { return ofertas.buscar(hash); }
};

struct Cuentas {
  std::uint64_t abiertos = 0;
  std::uint64_t total = 0;
};

class RegistroHtlc {
 public:
  RegistroHtlc() = default;
  RegistroHtlc(const RegistroHtlc&) = delete;
  RegistroHtlc& operator=(const RegistroHtlc&) = delete;

  // Never held together with another lock; held for a whole lookup-and-update and for the
  // build of the list.
  marco::Protegido<Tablero> tablero;

  // Open and total offers, for the metrics.
  marco::Tarea<Cuentas> contar();
};

// Reads a Swap from an object or from an array of the nine values; the fault in the usual
// deserialiser's words.
marco::Resultado<Swap> leer_swap(const nlohmann::json& valor, const marco::json::Documento& doc);
bool es_hash_hex(std::string_view texto);
// The lower-case SHA-256 of the preimage: of the bytes its hex digits spell when it is an even
// number of hex digits, of its own bytes otherwise.
std::string hash_de_preimagen(std::string_view preimagen);

// Stores a valid proposal (replacing an offer with the same hash) / records a claim.
void guardar(Tablero& t, Swap s);
// False: no offer uses `hash`.
bool reclamar_en(Tablero& t, const std::string& hash, const std::string& preimagen);
// The body of GET /edge/htlc at time `ahora`.
std::string listar_texto(const Tablero& t, std::int64_t ahora);

// Handlers.
marco::Tarea<marco::Respuesta> proponer(RegistroHtlc& r, const marco::json::Documento& cuerpo);
marco::Tarea<marco::Respuesta> reclamar(RegistroHtlc& r, const marco::json::Documento& cuerpo);
marco::Tarea<marco::Respuesta> listar(RegistroHtlc& r);

// GET /edge/htlc, POST /edge/htlc/proponer, POST /edge/htlc/reclamar.
marco::Router router(std::shared_ptr<RegistroHtlc> r);

}  // namespace edge_htlc
