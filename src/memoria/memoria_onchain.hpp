// The sealed memory of the operator's decisions: loaded from its file at start, measured against
// the chain height, released 1000 blocks after the height it belongs to, written back whole.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marco/almacen.hpp"
#include "marco/http.hpp"
#include "marco/mutex_async.hpp"
#include "marco/objeto_json.hpp"
#include "marco/rutas.hpp"
#include "marco/tarea.hpp"

namespace memoria_onchain {

// One sealed decision.
struct DecisionSellada {
  std::uint64_t altura = 0;
  std::int64_t momento = 0;
  std::string observacion;
  std::optional<std::string> herramienta;
  std::string razon;
  bool ejecutada = false;
  std::string hash;
  std::optional<std::string> txid;

  bool operator==(const DecisionSellada&) const = default;
};

// The record's fields, listed once in declared order: the file takes this order and its reader
// knows these names.
inline constexpr auto kCamposDecision = marco::json::campos<DecisionSellada>(
    marco::json::campo("altura", marco::json::miembro<&DecisionSellada::altura>),
    marco::json::campo("momento", marco::json::miembro<&DecisionSellada::momento>),
    marco::json::campo("observacion", marco::json::miembro<&DecisionSellada::observacion>),
    marco::json::campo("herramienta", marco::json::miembro<&DecisionSellada::herramienta>),
    marco::json::campo("razon", marco::json::miembro<&DecisionSellada::razon>),
    marco::json::campo("ejecutada", marco::json::miembro<&DecisionSellada::ejecutada>),
    marco::json::campo("hash", marco::json::miembro<&DecisionSellada::hash>),
    marco::json::campo("txid", marco::json::miembro<&DecisionSellada::txid>));

using Decisiones = std::vector<DecisionSellada>;

// The records in file order and, packed beside them, what selecting by height reads: a
// selection over 100,000 records scans under 1 MB instead of the 20 MB of the records.
struct Memoria {
  Memoria() = default;
  explicit Memoria(Decisiones d);

  Decisiones lista;
  std::vector<std::uint64_t> alturas;         // alturas[i] == lista[i].altura
  std::vector<std::uint8_t> con_herramienta;  // 1 when lista[i] names a tool
};

inline constexpr std::uint64_t kRetardoBloques = 1000;
inline constexpr std::size_t kVentanaHistorial = 50;

// Domain tag hashed in front of the record hashes of the seal root.
inline constexpr std::string_view kEtiquetaRaiz = "mirel-sello1";
static_assert(kEtiquetaRaiz.size() == 12);

// The highest released height: altura - 1000, or 0 below 1000. A record is released when its
// altura is at most this, recent otherwise.
constexpr std::uint64_t corte(std::uint64_t altura) { return altura < kRetardoBloques ? 0 : altura - kRetardoBloques; }

// What the seal report reads from the memory.
struct ResumenSellado {
  std::uint64_t altura = 0;
  std::uint64_t protegidas = 0;
  std::uint64_t liberadas = 0;
  std::optional<std::string> raiz;  // 64 lower-case hex digits; nothing when memory ran out
};

// SHA-256 over kEtiquetaRaiz and then every record's `hash` text in list order, no separators.
// Nothing when the digest could not be made (memory exhausted).
std::optional<std::string> raiz_sellada(const Decisiones& d);
ResumenSellado resumir(const Memoria& m, std::uint64_t altura);

// The replies of GET /mirel/memoria and GET /mirel/memoria/reciente for a chain height. Each
// record lists "altura", "ejecutada", "herramienta", "hash", "momento", "observacion", "razon",
// "txid" in that order, so the replies keep insertion order.
nlohmann::ordered_json vista_publica(const Memoria& m, std::uint64_t altura);
nlohmann::ordered_json vista_reciente(const Memoria& m, std::uint64_t altura);

class MemoriaOnChain {
 public:
  // Loads the file at `ruta` (cargar). Starts no loop.
  static std::shared_ptr<MemoriaOnChain> nueva(std::string ruta);

  // `guardable` false: the file at `ruta` is not a memory and could not be moved aside; no save
  // writes over it until a later one manages to move it (marco::Almacen).
  MemoriaOnChain(std::string ruta, Decisiones decisiones, bool guardable = true);
  MemoriaOnChain(const MemoriaOnChain&) = delete;
  MemoriaOnChain& operator=(const MemoriaOnChain&) = delete;

  // The memory file and its policy. Touched at start-up and by saves, which hold decisiones.
  marco::Almacen almacen;

  // Two separate locks, never held together: altura is taken, read and released before
  // decisiones is taken. The records never change after loading.
  marco::Protegido<Memoria> decisiones;
  marco::Protegido<std::uint64_t> altura;

  marco::Tarea<void> set_altura(std::uint64_t h);
  marco::Tarea<std::uint64_t> leer_altura();
  marco::Tarea<ResumenSellado> resumen_sellado();
  // One pass of the persistence loop: the whole list to ruta + ".tmp", then renamed over ruta,
  // all under the decisiones lock (the file work itself on the blocking pool). True when written.
  marco::Tarea<bool> guardar();
};

// Loads the memory file (marco::cargar_almacen). A missing file gives an empty list. A file that
// exists but does not read as a memory gives an empty list too, and is moved to ruta +
// ".ilegible" first, with one line on standard error; `guardable` is false only when that move
// failed.
struct Carga {
  Decisiones decisiones;
  bool guardable = true;
};
Carga cargar(const std::string& ruta);

// The persistence loop: the whole list every 60 s on `reloj`, the first 60 s after start.
marco::Tarea<void> bucle_guardado(std::shared_ptr<MemoriaOnChain> m, std::shared_ptr<marco::Reloj> reloj);
// The chain height loop: asks the node at once and then every 120 s on `reloj`.
marco::Tarea<void> bucle_altura(std::shared_ptr<MemoriaOnChain> m, std::string url_rpc,
                                std::shared_ptr<marco::Reloj> reloj);
// One query of that loop: a valid answer sets altura, anything else leaves it as it was.
marco::Tarea<void> actualizar_altura(MemoriaOnChain& m, std::string url_rpc);

// GET /mirel/memoria, GET /mirel/memoria/reciente.
marco::Router router(std::shared_ptr<MemoriaOnChain> m);

}  // namespace memoria_onchain
