/*
 * Works out the treasury's daily tasks and serves them as JSON. A sweep instant is drawn for each
 * day from the day number. The fixed daily pot is split over the pending contributions, and a
 * sweep is decided by comparing the edge balance with its limit. Tesoreria holds three
 * lock-guarded lists: repartir and barrer compute through the free functions and append to the
 * bounded histories, and the GET handler reads all three under their locks to build one document.
 * The loop wakes hourly and, when the day's instant is close, runs one distribution and one
 * scheduled sweep, logging a line for each.
 */
#include "tesoreria/tesoreria.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "marco/tiempo.hpp"

namespace tesoreria {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;

namespace {

template <class T>
void anotar(std::deque<T>& lista, T registro) {
  // Appends first and then trims from the front, so each list keeps its newest kHistorial (90)
  // records. The 91st record pushes out the oldest.
  lista.push_back(std::move(registro));
  while (lista.size() > kHistorial) lista.pop_front();
}

json a_json(const Reparto& r) {
  json detalle = json::object();
  for (const auto& [id, parte] : r.detalle) detalle[id] = parte;
  return json{{"contribuidores", r.contribuidores},
              {"detalle", std::move(detalle)},
              {"momento", r.momento},
              {"motivo", r.motivo},
              {"nuvel_repartido", r.nuvel_repartido}};
}

json a_json(const Barrido& b) {
  return json{{"al_treasury", b.al_treasury}, {"ejecutado", b.ejecutado},       {"kovr_barrido", b.kovr_barrido},
              {"momento", b.momento},         {"motivo", b.motivo},             {"retenido_edge", b.retenido_edge}};
}

template <class T>
json ultimos(const std::deque<T>& lista) {
  json r = json::array();
  // Walks from the back, so the newest record comes first. It gives at most three records, and
  // fewer when the list is shorter.
  for (auto it = lista.rbegin(); it != lista.rend() && r.size() < 3; ++it) r.push_back(a_json(*it));
  return r;
}

// The rules never change: built once.
const json& reglas() {
  // A function-local static: it is built on the first call and reused by every later document.
  static const json r{
      {"cuota_nuvel", kCuotaNuvel},
      {"cuota_operador", kCuotaOperador},
      {"ejecucion", "Mirel CALCULA y PROPONE; mover fondos requiere autorizacion humana"},
      {"hora_barrido", "sorteada cada dia, no fija: un horario predecible avisa de cuando hay movimiento de fondos"},
      {"max_edge", decimal_corto(kLimiteEdge * 100.0) + "% de lo minado"},
      {"por_que",
       "el 70% respalda a NUVEL y queda bloqueado por codigo. Ese bloqueo ES el producto: la operadora no depende de "
       "que nadie le apruebe un pago, y por eso no se la puede desconectar comprandola. El 30% del operador es finito "
       "por diseño — la red sigue viva cuando el se retire"},
  };
  return r;
}

const json& tareas_diarias() {
  static const json t{
      {"barrido_kovr", "el KOVR del edge pasa integro al treasury de KOVRA del operador"},
      {"reparto_nuvel",
       decimal_corto(kBoteDiario) + " NUVEL/dia repartidos entre contribuidores en proporcion a su aporte"},
      {"reparto_x402", "lo cobrado se divide 30% operador / 70% treasury NUVEL (respaldo que le da valor)"},
  };
  return t;
}

}  // namespace

std::int64_t desplazamiento(std::uint64_t dia) {
  // Unsigned arithmetic wraps modulo 2^64, as the generator step requires.
  const std::uint64_t x = (dia * 6364136223846793005ULL + 1442695040888963407ULL) >> 33;
  // The shift keeps the top 31 bits of the 64-bit step. The modulo then puts the offset in
  // 0..71999, inside the first 20 hours of the day.
  return static_cast<std::int64_t>(x % static_cast<std::uint64_t>(kVentana));
}

std::int64_t instante_barrido(std::int64_t dia) {
  // Example: day 1 with an offset of 3600 gives 86400 + 3600 = 90000.
  return dia * kDia + desplazamiento(static_cast<std::uint64_t>(dia));
}

std::int64_t espera(std::int64_t t) {
  if (t < 0) t = 0;
  const std::int64_t dia = t / kDia;
  // Measured within the day: the last representable day's instant may lie past INT64_MAX, the
  // offsets never do.
  const std::int64_t en_dia = t % kDia;
  const std::int64_t d = desplazamiento(static_cast<std::uint64_t>(dia));
  // The result always lies in 1..86400. Take an offset of 3600: at 1000 s into the day the wait is
  // 2600. At exactly 3600 s the instant counts as passed and the wait is 86400. At 5000 s the wait
  // is 85000, measured to today's offset one day later rather than to tomorrow's drawn offset.
  return d > en_dia ? d - en_dia : d + kDia - en_dia;
}

Reparto calcular_reparto(const Aportes& aportes, std::int64_t ahora) {
  Reparto r;
  double total = 0.0;
  // Sums every contribution first; each share below is that contribution's fraction of this total.
  for (const auto& [id, aporte] : aportes) total += aporte;
  const std::size_t n = aportes.size();
  if (n == 0) {
    r.motivo = "sin contribuidores activos";
  } else if (total <= 0) {
    r.motivo = std::to_string(n) + " contribuidores pero aporte total 0";
  } else {
    for (const auto& [id, aporte] : aportes)
      r.detalle[id] = std::round(aporte / total * kBoteDiario * 1e6) / 1e6;  // half away from zero
    r.motivo = "repartido entre " + std::to_string(n) + " contribuidores por aporte";
  }
  // From negative zero: an empty distribution sums to -0.0, and is shown as such.
  double suma = -0.0;
  for (const auto& [id, parte] : r.detalle) suma += parte;
  // Summed from the rounded shares rather than taken as the pot, so it reports exactly what
  // detalle holds.
  r.nuvel_repartido = suma;
  r.contribuidores = n;
  r.momento = ahora;
  return r;
}

Barrido decidir_barrido(double saldo_edge, double minado, bool programado, std::int64_t ahora) {
  const double limite = minado * kLimiteEdge;
  Barrido b;
  bool barrer = false;
  // The zero check comes first, so no sweep is proposed for an empty or negative balance even on
  // the scheduled run; the balance is recorded as retained.
  if (saldo_edge <= 0) {
    b.motivo = "el edge no tiene saldo";
  } else if (saldo_edge > limite) {
    barrer = true;
    b.motivo = "el edge tiene " + dos_decimales(saldo_edge) + " KOVR, por encima del 1% permitido (" +
               dos_decimales(limite) + ")";
  } else if (programado) {
    barrer = true;
    b.motivo = "barrido programado del dia";
  } else {
    b.motivo = dos_decimales(saldo_edge) + " KOVR dentro del limite (" + dos_decimales(limite) +
               "); se espera al barrido programado";
  }
  if (barrer) {
    b.kovr_barrido = saldo_edge;
    b.al_treasury = std::round(saldo_edge * 1e8) / 1e8;
  } else {
    b.retenido_edge = saldo_edge;
  }
  b.momento = ahora;
  return b;
}

std::string decimal_corto(double v) {
  char buf[400];  // the longest fixed form of a double (about 330 characters)
  // Fixed format with no precision gives the shortest digits that read back to the same double.
  // The 400-byte buffer holds any finite value in that form.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string dos_decimales(double v) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

std::string linea_reparto(const Reparto& r) {
  return "[tesoreria] reparto: " + decimal_corto(r.nuvel_repartido) + " NUVEL entre " +
         std::to_string(r.contribuidores) + " contribuidores (" + r.motivo + ")";
}

std::string linea_barrido(const Barrido& b) { return "[tesoreria] barrido: " + b.motivo; }

json documento(const std::deque<Reparto>& repartos, const std::deque<Barrido>& barridos,
               std::size_t aportes_pendientes, std::int64_t ahora) {
  // Rounds to one decimal of an hour: a wait of 5400 s gives 1.5, and a wait of 3599 s gives 1.0.
  const double horas = std::round(static_cast<double>(espera(ahora)) / 3600.0 * 10.0) / 10.0;
  return json{
      {"aportes_pendientes", aportes_pendientes},
      {"barridos_registrados", barridos.size()},
      {"gestora", "Mirel"},
      {"proximo_barrido_en_horas", horas},
      {"reglas", reglas()},
      {"repartos_registrados", repartos.size()},
      {"tareas_diarias", tareas_diarias()},
      {"ultimos_barridos", ultimos(barridos)},
      {"ultimos_repartos", ultimos(repartos)},
  };
}

Tarea<Reparto> Tesoreria::repartir(std::int64_t ahora) {
  Reparto r;
  {
    // The contributions lock ends with this block, before the history lock is taken, so repartir
    // never holds two locks at once.
    auto a = co_await aportes.bloquear();
    r = calcular_reparto(*a, ahora);
    // When nothing positive was handed out, for example when every contribution is zero, the
    // contributions stay pending for the next run.
    if (r.nuvel_repartido > 0) a->clear();
  }
  auto lista = co_await repartos.bloquear();
  anotar(*lista, r);
  co_return r;
}

Tarea<Barrido> Tesoreria::barrer(double saldo_edge, double minado, bool programado, std::int64_t ahora) {
  // The decision itself needs no lock; only the append to the history does.
  Barrido b = decidir_barrido(saldo_edge, minado, programado, ahora);
  auto lista = co_await barridos.bloquear();
  anotar(*lista, b);
  co_return b;
}

Tarea<Respuesta> tesoreria(Tesoreria& t) {
  // Takes the locks in the declared order (repartos, barridos, aportes) and holds all three while
  // building the document, so the counts and recent records come from one moment.
  auto repartos = co_await t.repartos.bloquear();
  auto barridos = co_await t.barridos.bloquear();
  auto aportes = co_await t.aportes.bloquear();
  co_return marco::responder_json(documento(*repartos, *barridos, aportes->size(), marco::ahora_unix()));
}

Tarea<void> bucle(std::shared_ptr<Tesoreria> t, std::shared_ptr<marco::Reloj> reloj,
                  std::function<void(std::string_view)> salida) {
  for (;;) {
    co_await reloj->dormir(std::chrono::seconds(kPeriodo));
    // Acts only when the wait to the sweep instant is 1..3599 s; every other check goes back to
    // sleep.
    if (espera(reloj->ahora()) >= kPeriodo) continue;
    // Nothing in this system feeds the edge balance or the mined total: the daily sweep is
    // decided on zeros.
    const Reparto r = co_await t->repartir(reloj->ahora());
    salida(linea_reparto(r));
    const Barrido b = co_await t->barrer(0.0, 0.0, true, reloj->ahora());
    salida(linea_barrido(b));
  }
}

marco::Router router(std::shared_ptr<Tesoreria> t) {
  marco::Router r;
  // Both paths share one handler. Each lambda holds the shared_ptr, which keeps the Tesoreria
  // alive as long as the route exists.
  r.get("/mirel/tesoreria", [t](marco::Contexto&) { return tesoreria(*t); });
  r.get("/tesoreria", [t](marco::Contexto&) { return tesoreria(*t); });
  return r;
}

}  // namespace tesoreria
