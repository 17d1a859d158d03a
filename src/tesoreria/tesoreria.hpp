// The operator's treasury book: once a day, at an instant drawn afresh for each day, the
// distribution of the daily reward pot and a proposed sweep of the edge balance. Both are
// calculations only: nothing here moves funds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "marco/http.hpp"
#include "marco/mutex_async.hpp"
#include "marco/reloj.hpp"
#include "marco/rutas.hpp"

namespace tesoreria {

inline constexpr double kBoteDiario = 1000.0;    // NUVEL shared out each day
inline constexpr double kLimiteEdge = 0.01;      // edge balance allowed, as a share of the mined total
inline constexpr double kCuotaOperador = 0.3;    // published only
inline constexpr double kCuotaNuvel = 0.7;       // published only
inline constexpr std::size_t kHistorial = 90;    // records kept per list
inline constexpr std::int64_t kPeriodo = 3600;   // seconds between checks of the loop
inline constexpr std::int64_t kVentana = 72000;  // the draw falls in the first 20 h of the UTC day
inline constexpr std::int64_t kDia = 86400;

using Aportes = std::map<std::string, double>;  // contributor -> pending contribution

struct Reparto {
  std::string motivo;
  std::map<std::string, double> detalle;  // contributor -> NUVEL share
  std::int64_t momento = 0;
  std::uint64_t contribuidores = 0;  // entries `aportes` held
  double nuvel_repartido = -0.0;     // sum of `detalle`, from negative zero
};

struct Barrido {
  std::string motivo;
  std::int64_t momento = 0;
  double kovr_barrido = 0.0;
  double al_treasury = 0.0;  // kovr_barrido rounded to 8 decimals
  double retenido_edge = 0.0;
  bool ejecutado = false;  // always: the sweep is only proposed
};

class Tesoreria {
 public:
  Tesoreria() = default;
  Tesoreria(const Tesoreria&) = delete;
  Tesoreria& operator=(const Tesoreria&) = delete;

  // Lock order: repartos, barridos, aportes (the handler holds all three). The loop never
  // holds two at once.
  marco::Protegido<std::deque<Reparto>> repartos;  // oldest first, at most kHistorial
  marco::Protegido<std::deque<Barrido>> barridos;  // oldest first, at most kHistorial
  marco::Protegido<Aportes> aportes;               // nothing in this system adds to it

  // Records one distribution of the pot over `aportes`; `aportes` is emptied only when
  // something was handed out.
  marco::Tarea<Reparto> repartir(std::int64_t ahora);
  // Records one sweep decision.
  marco::Tarea<Barrido> barrer(double saldo_edge, double minado, bool programado, std::int64_t ahora);
};

// Offset of day `dia`'s sweep within the day: one MMIX LCG step seeded with the day number,
// its top 31 bits, modulo the window.
std::int64_t desplazamiento(std::uint64_t dia);
// R(d): the sweep instant of day `dia` (Unix seconds).
std::int64_t instante_barrido(std::int64_t dia);
// w(t): seconds until the sweep instant of t's day, or until that same offset tomorrow once it
// has passed (the instant itself counts as passed). A time before 1970 counts as 0.
std::int64_t espera(std::int64_t t);

Reparto calcular_reparto(const Aportes& aportes, std::int64_t ahora);
Barrido decidir_barrido(double saldo_edge, double minado, bool programado, std::int64_t ahora);

// Shortest decimal text that reads back as `v`, never with an exponent ("1000", "-0", "0.5").
std::string decimal_corto(double v);
// Fixed notation with two decimals.
std::string dos_decimales(double v);

std::string linea_reparto(const Reparto& r);  // "[tesoreria] reparto: ..."
std::string linea_barrido(const Barrido& b);  // "[tesoreria] barrido: ..."

// The GET document for the given lists, number of pending contributions and time.
nlohmann::json documento(const std::deque<Reparto>& repartos, const std::deque<Barrido>& barridos,
                         std::size_t aportes_pendientes, std::int64_t ahora);

// Handler of GET /tesoreria and GET /mirel/tesoreria.
marco::Tarea<marco::Respuesta> tesoreria(Tesoreria& t);

// The hourly check: on the check that falls within the hour before the day's instant, one
// distribution and the scheduled sweep, each with its line written to `salida`. The first
// check is one period after the start. Runs forever.
marco::Tarea<void> bucle(std::shared_ptr<Tesoreria> t, std::shared_ptr<marco::Reloj> reloj,
                         std::function<void(std::string_view)> salida);

// GET /mirel/tesoreria, GET /tesoreria.
marco::Router router(std::shared_ptr<Tesoreria> t);

}  // namespace tesoreria
