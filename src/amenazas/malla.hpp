// Attack mesh: short reports (pulses) of every node turned into an attack climate.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "amenazas/nombres.hpp"
#include "amenazas/tabla_texto.hpp"
#include "marco/http.hpp"
#include "marco/mutex_async.hpp"
#include "marco/rutas.hpp"

namespace malla {

struct Pulso {
  amenazas::Nombre nodo;  // the mesh's one object for this name once registered
  std::int64_t ts = 0;  // receiving time, Unix seconds of this node's clock
  std::uint64_t sondeos = 0;
  std::uint64_t ips = 0;       // addresses listed; kept, read by no view
  std::uint64_t barridos = 0;  // kept, read by no view
};

// The addresses of one pulse, back to back in one buffer: a body of many short addresses costs
// a few bytes per address, not a string object each.
class Direcciones {
 public:
  Direcciones() = default;
  Direcciones(std::initializer_list<std::string_view> ips);
  explicit Direcciones(const std::vector<std::string>& ips);

  void anadir(std::string_view ip);
  void clear();
  // Room for the addresses of a body of `bytes` bytes (untouched until used: no copying growth).
  void reservar(std::size_t bytes);
  std::size_t size() const noexcept { return finales_.size(); }
  bool empty() const noexcept { return finales_.empty(); }
  std::size_t bytes() const noexcept { return texto_.size() + finales_.size() * sizeof(std::uint32_t); }
  std::string_view operator[](std::size_t i) const noexcept {
    const std::uint32_t desde = i ? finales_[i - 1] : 0;
    return std::string_view(texto_).substr(desde, finales_[i] - desde);
  }

  friend bool operator==(const Direcciones& a, const std::vector<std::string>& b);

 private:
  std::string texto_;
  std::vector<std::uint32_t> finales_;  // end of each address in texto_
};

// Source address -> the nodes that listed it, in order of first report. Never pruned.
struct Origenes {
  amenazas::TablaTexto<amenazas::ListaNombres> nodos;
  std::uint64_t coordinados = 0;  // addresses listed by two or more nodes
  amenazas::Nombres nombres;      // every node name held here and in the pulses, once
};
using Pulsos = std::deque<Pulso>;  // arrival order

class Malla {
 public:
  Malla() = default;
  Malla(const Malla&) = delete;
  Malla& operator=(const Malla&) = delete;

  // Lock order: origenes before pulsos.
  marco::Protegido<Origenes> origenes;
  marco::Protegido<Pulsos> pulsos;

  // Records the addresses, then the pulse, dropping pulses 24 hours old or older at `ahora`.
  // Takes the two locks one after the other, never both.
  marco::Tarea<void> registrar(Pulso p, Direcciones ips, std::int64_t ahora);
};

// `nodo` must be o.nombres' object for its text (the second form takes it from there).
void anotar_origenes(Origenes& o, const amenazas::Nombre& nodo, const Direcciones& ips);
void anotar_origenes(Origenes& o, std::string_view nodo, const Direcciones& ips);
void anotar_pulso(Pulsos& pulsos, Pulso p, std::int64_t ahora);

// The last hour against the hour before.
struct Tendencia {
  std::uint64_t ultima_hora = 0;
  std::uint64_t hora_previa = 0;
  double pct = 0.0;  // rounded to a whole number, halves away from zero
};
Tendencia medir_tendencia(const Pulsos& pulsos, std::int64_t ahora);
std::string_view estado_clima(const Tendencia& t);
// The climate reply from the trend and the two parts (held together, origenes first).
nlohmann::json armar_clima(const Tendencia& t, const Origenes& o, const Pulsos& pulsos);

// A POST body read straight from its text: every part optional, defaults for anything missing or
// ill-typed; a key given twice counts by its last value, as in the frame's generic reader.
struct LecturaPulso {
  std::optional<std::string> malformado;  // not well-formed JSON: the parser's description
  Pulso pulso;
  Direcciones ips;
};
LecturaPulso leer_pulso(std::string_view cuerpo);

// Handlers. `cuerpo` is the raw request body (at most 2 MiB, already checked for a JSON content type).
marco::Tarea<marco::Respuesta> pulso(Malla& m, std::string_view cuerpo);
marco::Tarea<marco::Respuesta> clima(Malla& m);

// GET /malla/clima, POST /malla/pulso.
marco::Router router(std::shared_ptr<Malla> m);

}  // namespace malla
