// Federated threat store: the records of every node merged by source address, the nodes that
// report, and the store file that keeps the table across restarts.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <deque>
#include <vector>

#include "amenazas/distintos.hpp"
#include "amenazas/nombres.hpp"
#include "amenazas/tabla_texto.hpp"
#include "marco/almacen.hpp"
#include "marco/hash_texto.hpp"
#include "marco/http.hpp"
#include "marco/mutex_async.hpp"
#include "marco/resultado.hpp"
#include "marco/rutas.hpp"

namespace marco::json {
struct Documento;
}

namespace federacion {

// Fields in declared order: the order of the store file.
struct AmenazaFederada {
  std::string ip;  // equals the table key
  std::string clasificacion;
  std::uint64_t sondeos = 0;
  std::vector<std::uint16_t> puertos;   // distinct, in order of first sight
  std::vector<std::uint8_t> flags_tcp;  // distinct, in order of first sight
  std::uint8_t ttl = 0;                 // of the first record stored
  std::string so_probable;              // of the first record stored
  amenazas::ListaNombres visto_en;      // reporting nodes, in order of first report
  std::int64_t primer_visto = 0;
  std::int64_t ultimo_visto = 0;
  amenazas::Pertenencia pertenencia;    // bits of puertos and flags_tcp once they are long
};

struct LoteFederado {
  std::string nodo;
  std::deque<AmenazaFederada> amenazas;  // read one by one: no reallocation of the whole batch
};

// Address -> record, and the node names its records hold: every name in the table is the
// table's one object for that text, so lists compare names without reading them.
struct Tabla : amenazas::TablaTexto<AmenazaFederada> {
  amenazas::Nombres nombres;
};
using Nodos = marco::MapaTexto<std::int64_t>;  // node -> Unix time of its latest report

inline constexpr std::size_t kTopeTabla = 5000;

class Federacion {
 public:
  // `por_apartar`: why the store file still waits to be moved aside (marco::cargar_almacen).
  explicit Federacion(std::string ruta, Tabla inicial = {}, std::optional<std::string> por_apartar = std::nullopt);
  Federacion(const Federacion&) = delete;
  Federacion& operator=(const Federacion&) = delete;

  // Loads the store file (missing: empty table; unreadable as a store: empty table, the file
  // moved aside to ruta + ".ilegible" with a console line). Starts no loop.
  static std::shared_ptr<Federacion> nueva(std::string ruta);

  // The store file and its policy (marco::Almacen). Touched at start-up and by saves, which
  // hold amenazas.
  marco::Almacen almacen;

  // Lock order: amenazas before nodos. The save loop holds amenazas while it writes the file.
  marco::Protegido<Tabla> amenazas;
  marco::Protegido<Nodos> nodos;

  // The bridge's road: merges the local records (each already seen by `nodo`), no size cap.
  marco::Tarea<void> absorber(std::string nodo, std::vector<AmenazaFederada> registros, std::int64_t ahora);
  // One pass of the save loop. False when the file could not be written (the old one stays).
  marco::Tarea<bool> guardar();
};

// The save loop: the whole table every 60 s on `reloj`, the first 60 s after start.
marco::Tarea<void> bucle_guardado(std::shared_ptr<Federacion> f, std::shared_ptr<marco::Reloj> reloj);

// Merges `entrante` into `existente` of the same address: counts add (saturating), lists unite
// in first-seen order, seen-times widen, the classification only rises. Linear in the incoming
// lists, whatever the length of the stored ones.
void fusionar(AmenazaFederada& existente, const AmenazaFederada& entrante);

struct Recuento {
  std::uint64_t nuevas = 0;
  std::uint64_t fusionadas = 0;
};
// A peer batch: `nodo` joins each record's visto_en, then each record is merged or stored. The
// batch's names become the table's (one object per text, shared by every record).
Recuento incorporar(Tabla& tabla, LoteFederado lote);
// Keeps the `tope` most recently seen addresses.
void recortar(Tabla& tabla, std::size_t tope = kTopeTabla);

// Store file: one object, address -> record with its fields in declared order. Ports and flag
// bytes are read without repeats.
std::string escribir_almacen(const Tabla& tabla);
marco::Resultado<Tabla> leer_almacen(std::string_view texto);
// A batch read from the frame's generic value by the record reader. The route reads the body
// directly (lote_federado.hpp) with the same verdicts and texts; this is the reference for it.
marco::Resultado<LoteFederado> leer_lote(const marco::json::Documento& doc);

// Reply texts.
std::string publicar(const Tabla& tabla);
nlohmann::json resumen_estado(const Tabla& tabla, const Nodos& nodos, std::int64_t ahora);

// Handlers. `cuerpo` is the raw request body (at most 2 MiB, already checked for a JSON content type).
marco::Tarea<marco::Respuesta> recibir(Federacion& f, std::string_view cuerpo);
marco::Tarea<marco::Respuesta> amenazas(Federacion& f);
marco::Tarea<marco::Respuesta> estado(Federacion& f);

// POST and GET /federacion/amenazas, GET /federacion/estado.
marco::Router router(std::shared_ptr<Federacion> f);

}  // namespace federacion
