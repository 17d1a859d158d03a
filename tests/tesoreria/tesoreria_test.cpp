/*
 * Tests the treasury. The daily sweep instant is drawn from the day number, and the tests check
 * the wait until it, the NUVEL distribution by contribution, the sweep outcomes, the 90-record
 * histories, the text output and the byte-exact document. `Tesoreria` keeps pending contributions,
 * distributions and sweeps behind locks taken with `co_await ....bloquear()`, and `correr` runs
 * such coroutines to completion. The hourly loop runs on `RelojFalso`, whose `dormir` moves time
 * forward at once and throws `Parada` after a set number of sleeps. The last test checks that both
 * HTTP routes serve the document.
 */
#include "tesoreria/tesoreria.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "apoyo/correr.hpp"
#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "marco/json.hpp"
#include "marco/tiempo.hpp"

namespace tesoreria {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

using apoyo::correr;

// ------------------------------------------------------------------------------------------
// The daily instant and the wait.

TEST(TesoreriaInstante, DrawnPerDayWithTheMmixStep) {
  // x = (d * 6364136223846793005 + 1442695040888963407) mod 2^64 >> 33, then mod 72000.
  const std::pair<std::int64_t, std::int64_t> casos[] = {
      {0, 47807}, {1, 137174}, {2, 226540}, {20799, 1797098352}, {20800, 1797176070}};
  // Each instant is its day's start plus an offset below `kVentana`. For day 1: 137174 − 86400 =
  // 50774.
  for (const auto& [dia, r] : casos) {
    EXPECT_EQ(instante_barrido(dia), r) << dia;
    EXPECT_LT(r - dia * kDia, kVentana);
  }
  // Day 0: 1442695040888963407 >> 33 = 167951807.
  EXPECT_EQ(desplazamiento(0), 167951807 % 72000);
}

// Before today's instant the wait is R − t. From the instant on, it is today's offset applied to
// tomorrow, R + `kDia` − t, so t = R gives a full 86400. Negative times count as day 0.
TEST(TesoreriaInstante, WaitAtTheEdgesOfTheDay) {
  const std::int64_t r0 = 47807, r1 = 137174;
  const std::pair<std::int64_t, std::int64_t> casos[] = {
      {0, r0},                          // day 0 starts
      {-1, r0},                         // before 1970 counts as 0
      {INT64_MIN, r0},
      {r0 - 3600, 3600},                // an hour before: not yet within the check
      {r0 - 3599, 3599},                // within
      {r0 - 1, 1},                      // the last second that triggers
      {r0, 86400},                      // the instant itself does not
      {r0 + 1, 86399},                  // today's offset applied to tomorrow
      {kDia - 1, r0 + kDia - (kDia - 1)},
      {kDia, r1 - kDia},                // day 1 draws its own instant
      {r1 + 1, 86399},                  // not R(2) - t: tomorrow's draw is not recomputed
  };
  for (const auto& [t, w] : casos) EXPECT_EQ(espera(t), w) << t;
  // The last representable times neither overflow nor leave the range.
  const std::int64_t w = espera(INT64_MAX);
  EXPECT_GT(w, 0);
  EXPECT_LE(w, kDia);
}

// ------------------------------------------------------------------------------------------
// Distribution and sweep.

TEST(TesoreriaReparto, WorkedExamples) {
  // A pot of 1000 NUVEL split 1:3 gives 250 and 750.
  auto r = calcular_reparto({{"a", 1}, {"b", 3}}, 77);
  EXPECT_EQ(r.detalle, (std::map<std::string, double>{{"a", 250.0}, {"b", 750.0}}));
  EXPECT_EQ(r.nuvel_repartido, 1000.0);
  EXPECT_EQ(r.motivo, "repartido entre 2 contribuidores por aporte");
  EXPECT_EQ(r.contribuidores, 2u);
  EXPECT_EQ(r.momento, 77);

  // With a total of 0 nothing is handed out and `nuvel_repartido` is a negative zero, which the
  // tests check with signbit.
  r = calcular_reparto({{"a", 0}}, 0);
  EXPECT_EQ(r.motivo, "1 contribuidores pero aporte total 0");
  EXPECT_TRUE(r.detalle.empty());
  EXPECT_EQ(r.nuvel_repartido, 0.0);
  EXPECT_TRUE(std::signbit(r.nuvel_repartido));

  r = calcular_reparto({}, 0);
  EXPECT_EQ(r.motivo, "sin contribuidores activos");
  EXPECT_TRUE(std::signbit(r.nuvel_repartido));
  EXPECT_EQ(r.contribuidores, 0u);

  // 1000/3 rounds to 333.333333 per share. The three summed as doubles give 999.9999989999999.
  r = calcular_reparto({{"a", 2}, {"b", 2}, {"c", 2}}, 0);
  for (const auto& [id, parte] : r.detalle) EXPECT_EQ(parte, 333.333333) << id;
  EXPECT_EQ(r.nuvel_repartido, 999.9999989999999);

  // 1/1024 of the pot is 976562.5 millionths exactly: halves go away from zero.
  r = calcular_reparto({{"a", 1}, {"b", 1023}}, 0);
  EXPECT_EQ(r.detalle["a"], 0.976563);
  // A negative contribution gets a negative share: −1/1025 of the 1024 total is −0.976563.
  r = calcular_reparto({{"a", -1}, {"b", 1025}}, 0);
  EXPECT_EQ(r.detalle["a"], -0.976563);
}

// Nothing in the service writes contributions: the test puts them in place.
marco::Tarea<int> poner_aportes(Tesoreria& t, Aportes a) {
  *co_await t.aportes.bloquear() = std::move(a);
  // Replaces the pending contributions under the lock.
  co_return 0;
}

// A distribution with total 0 leaves the contributions pending. A real one empties them. Both
// attempts are recorded in `repartos`.
TEST(TesoreriaReparto, PendingContributionsEmptiedOnlyWhenHandedOut) {
  Tesoreria t;
  correr(poner_aportes(t, {{"a", 0}}));
  auto r = correr(t.repartir(5));
  EXPECT_EQ(r.motivo, "1 contribuidores pero aporte total 0");
  auto pendientes = [](Tesoreria& t) -> marco::Tarea<Aportes> { co_return *co_await t.aportes.bloquear(); };
  EXPECT_EQ(correr(pendientes(t)).size(), 1u);

  correr(poner_aportes(t, {{"a", 1}, {"b", 3}}));
  r = correr(t.repartir(6));
  EXPECT_EQ(r.nuvel_repartido, 1000.0);
  EXPECT_TRUE(correr(pendientes(t)).empty());
  auto repartos = [](Tesoreria& t) -> marco::Tarea<std::deque<Reparto>> { co_return *co_await t.repartos.bloquear(); };
  EXPECT_EQ(correr(repartos(t)).size(), 2u);
}

// The limit is 1% of what was mined. A balance above it is swept whole, even off schedule. At or
// below it, off schedule, it is kept. On schedule a positive balance is swept. A zero or negative
// balance moves nothing, and a negative one shows as retained. `al_treasury` is rounded to 8
// decimals (1.123456789 → 1.12345679), and the message shows amounts to 2.
TEST(TesoreriaBarrido, TheFourOutcomes) {
  struct Caso {
    double saldo, minado;
    bool programado;
    std::string motivo;
    double kovr, al_treasury, retenido;
  };
  const Caso casos[] = {
      {5, 100, false, "el edge tiene 5.00 KOVR, por encima del 1% permitido (1.00)", 5, 5, 0},
      {0.5, 100, false, "0.50 KOVR dentro del limite (1.00); se espera al barrido programado", 0, 0, 0.5},
      {0, 0, true, "el edge no tiene saldo", 0, 0, 0},
      {-3, 0, true, "el edge no tiene saldo", 0, 0, -3},
      {0.5, 100, true, "barrido programado del dia", 0.5, 0.5, 0},
      {1.123456789, 0, false, "el edge tiene 1.12 KOVR, por encima del 1% permitido (0.00)", 1.123456789, 1.12345679, 0},
      {1, 100, false, "1.00 KOVR dentro del limite (1.00); se espera al barrido programado", 0, 0, 1},
  };
  for (const auto& c : casos) {
    const Barrido b = decidir_barrido(c.saldo, c.minado, c.programado, 9);
    EXPECT_EQ(b.motivo, c.motivo);
    EXPECT_EQ(b.kovr_barrido, c.kovr) << c.motivo;
    EXPECT_EQ(b.al_treasury, c.al_treasury) << c.motivo;
    EXPECT_EQ(b.retenido_edge, c.retenido) << c.motivo;
    EXPECT_FALSE(b.ejecutado);
    EXPECT_EQ(b.momento, 9);
  }
}

// 91 rounds with each list capped at 90 drop the oldest, round 0, so the front is round 1.
TEST(TesoreriaHistorial, NinetyRecordsPerList) {
  Tesoreria t;
  for (int i = 0; i <= 90; ++i) {
    (void)correr(t.barrer(0, 0, true, i));
    (void)correr(t.repartir(i));
  }
  auto barridos = [](Tesoreria& t) -> marco::Tarea<std::deque<Barrido>> { co_return *co_await t.barridos.bloquear(); };
  auto repartos = [](Tesoreria& t) -> marco::Tarea<std::deque<Reparto>> { co_return *co_await t.repartos.bloquear(); };
  const auto b = correr(barridos(t));
  const auto r = correr(repartos(t));
  ASSERT_EQ(b.size(), 90u);
  ASSERT_EQ(r.size(), 90u);
  EXPECT_EQ(b.front().momento, 1);  // the oldest fell off
  EXPECT_EQ(b.back().momento, 90);
  EXPECT_EQ(r.front().momento, 1);
  const auto doc = documento(r, b, 0, 0);
  EXPECT_EQ(doc["barridos_registrados"], 90);
  EXPECT_EQ(doc["repartos_registrados"], 90);
}

// ------------------------------------------------------------------------------------------
// Console lines and the document.

TEST(TesoreriaTexto, ShortestDecimalsWithoutExponent) {
  // The shortest text that round-trips, never in exponent form, and a negative zero keeps its
  // sign.
  const std::pair<double, const char*> casos[] = {
      {1000.0, "1000"}, {-0.0, "-0"},        {0.0, "0"},     {0.5, "0.5"}, {999.9999989999999, "999.9999989999999"},
      {1e21, "1000000000000000000000"},      {1e-7, "0.0000001"},          {333.333333, "333.333333"},
  };
  for (const auto& [v, texto] : casos) EXPECT_EQ(decimal_corto(v), texto);
  EXPECT_EQ(dos_decimales(5), "5.00");
  EXPECT_EQ(dos_decimales(0.005), "0.01");  // 0.005 is stored a little above the half
  EXPECT_EQ(dos_decimales(1e20), "100000000000000000000.00");

  Reparto r;
  r.motivo = "sin contribuidores activos";
  // A default-built `Reparto` prints −0 NUVEL, the same as `calcular_reparto` with no
  // contributors.
  EXPECT_EQ(linea_reparto(r), "[tesoreria] reparto: -0 NUVEL entre 0 contribuidores (sin contribuidores activos)");
  r = calcular_reparto({{"a", 1}, {"b", 3}}, 0);
  EXPECT_EQ(linea_reparto(r), "[tesoreria] reparto: 1000 NUVEL entre 2 contribuidores (repartido entre 2 contribuidores por aporte)");
  EXPECT_EQ(linea_barrido(decidir_barrido(0, 0, true, 0)), "[tesoreria] barrido: el edge no tiene saldo");
}

// `kReglas` and `kTareas` are fixed fragments spliced into the expected document text.
constexpr const char* kReglas =
    R"("reglas":{"cuota_nuvel":0.7,"cuota_operador":0.3,"ejecucion":"Mirel CALCULA y PROPONE; mover fondos requiere autorizacion humana",)"
    R"("hora_barrido":"sorteada cada dia, no fija: un horario predecible avisa de cuando hay movimiento de fondos","max_edge":"1% de lo minado",)"
    R"("por_que":"el 70% respalda a NUVEL y queda bloqueado por codigo. Ese bloqueo ES el producto: la operadora no depende de que nadie le )"
    R"(apruebe un pago, y por eso no se la puede desconectar comprandola. El 30% del operador es finito por diseño — la red sigue viva cuando )"
    R"(el se retire"},)";
constexpr const char* kTareas =
    R"("tareas_diarias":{"barrido_kovr":"el KOVR del edge pasa integro al treasury de KOVRA del operador",)"
    R"("reparto_nuvel":"1000 NUVEL/dia repartidos entre contribuidores en proporcion a su aporte",)"
    R"j("reparto_x402":"lo cobrado se divide 30% operador / 70% treasury NUVEL (respaldo que le da valor)"},)j";

// The expected text shows sorted keys, doubles always written with a decimal point, and both lists
// newest first. Only the latest three of the four sweeps appear, while `barridos_registrados`
// still counts 4.
TEST(TesoreriaDocumento, ByteExact) {
  std::deque<Reparto> repartos = {calcular_reparto({}, 10), calcular_reparto({{"b", 3}, {"a", 1}}, 20)};
  std::deque<Barrido> barridos;
  for (int i = 1; i <= 4; ++i) barridos.push_back(decidir_barrido(i == 4 ? 5 : 0, 100, true, i));
  // t = R(0) - 1: one second to wait, shown as 0.0 hours; 3 pending contributions.
  const std::string texto = marco::json::escribir(documento(repartos, barridos, 3, 47806));
  EXPECT_EQ(texto,
            std::string(R"({"aportes_pendientes":3,"barridos_registrados":4,"gestora":"Mirel","proximo_barrido_en_horas":0.0,)") +
                kReglas + R"("repartos_registrados":2,)" + kTareas +
                R"("ultimos_barridos":[)"
                R"j({"al_treasury":5.0,"ejecutado":false,"kovr_barrido":5.0,"momento":4,"motivo":"el edge tiene 5.00 KOVR, por encima del 1% permitido (1.00)","retenido_edge":0.0},)j"
                R"({"al_treasury":0.0,"ejecutado":false,"kovr_barrido":0.0,"momento":3,"motivo":"el edge no tiene saldo","retenido_edge":0.0},)"
                R"({"al_treasury":0.0,"ejecutado":false,"kovr_barrido":0.0,"momento":2,"motivo":"el edge no tiene saldo","retenido_edge":0.0}],)"
                R"("ultimos_repartos":[)"
                R"({"contribuidores":2,"detalle":{"a":250.0,"b":750.0},"momento":20,"motivo":"repartido entre 2 contribuidores por aporte","nuvel_repartido":1000.0},)"
                R"({"contribuidores":0,"detalle":{},"momento":10,"motivo":"sin contribuidores activos","nuvel_repartido":-0.0}]})");
  // Hours to the next instant, to one decimal.
  EXPECT_EQ(documento({}, {}, 0, 0)["proximo_barrido_en_horas"], 13.3);  // 47807 s
  // At t = R(0) the wait is a full day, 24.0 hours. Before that, 47807 s is 13.28 h, shown as
  // 13.3.
  EXPECT_EQ(documento({}, {}, 0, 47807)["proximo_barrido_en_horas"], 24.0);
}

// ------------------------------------------------------------------------------------------
// The hourly check, run as the service runs it, on a clock the test moves.

struct Parada {};

// Forward declarations: `RelojFalso::dormir` calls `dormir_falso`, which needs the complete
// `RelojFalso`.
struct RelojFalso;
marco::Tarea<void> dormir_falso(RelojFalso* r, std::chrono::seconds s);

// Time stands still except when the loop sleeps. Each requested wait and each console line is
// recorded for the test.
struct RelojFalso : marco::Reloj {
  std::int64_t t = 0;
  int dormidas = 0;
  int limite = 0;  // sleeps granted before the loop is stopped
  std::vector<std::int64_t> esperas;
  std::vector<std::string> lineas;  // console

  std::int64_t ahora() override { return t; }
  marco::Tarea<void> dormir(Duracion d) override {
    return dormir_falso(this, std::chrono::duration_cast<std::chrono::seconds>(d));
  }
};

// The post-increment compares the old count, so exactly `limite` sleeps are granted and the next
// one throws. The time advances by the full request without any real waiting.
marco::Tarea<void> dormir_falso(RelojFalso* r, std::chrono::seconds s) {
  if (r->dormidas++ == r->limite) throw Parada{};
  r->esperas.push_back(s.count());
  r->t += s.count();
  co_return;
}

// Runs the loop from `inicio` for `comprobaciones` checks; the records it left.
std::shared_ptr<RelojFalso> correr_bucle(std::shared_ptr<Tesoreria> t, std::int64_t inicio, int comprobaciones) {
  auto r = std::make_shared<RelojFalso>();
  r->t = inicio;
  r->limite = comprobaciones;
  asio::io_context ioc;
  bool parado = false;
  // The third argument collects the loop's console lines into the clock's record.
  asio::co_spawn(ioc, bucle(std::move(t), r, [r](std::string_view l) { r->lineas.emplace_back(l); }),
                 [&parado](std::exception_ptr e) {
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const Parada&) {
                     parado = true;
                   }
                 });
  ioc.run();
  // Confirms the loop ended through the fake clock, not by returning on its own.
  EXPECT_TRUE(parado);
  return r;
}

marco::Tarea<std::deque<Reparto>> copiar_repartos(Tesoreria& t) { co_return *co_await t.repartos.bloquear(); }
marco::Tarea<std::deque<Barrido>> copiar_barridos(Tesoreria& t) { co_return *co_await t.barridos.bloquear(); }

TEST(TesoreriaBucle, OncePerDayWithinTheHourBeforeEachDaysInstant) {
  // Three days of hourly checks from 7150 s before day 20800's instant: the runs fall at the
  // 1st, 26th and 51st checks, each in the hour before that day's own instant.
  auto t = std::make_shared<Tesoreria>();
  // The first check lands at R − 7150 + 3600 = R − 3550, inside the hour before day 20800's
  // instant.
  const std::int64_t inicio = instante_barrido(20800) - 7150;
  const auto r = correr_bucle(t, inicio, 72);
  // Every sleep is exactly one hour, whatever the day's draw.
  EXPECT_EQ(r->esperas, std::vector<std::int64_t>(72, 3600));
  const auto repartos = correr(copiar_repartos(*t));
  const auto barridos = correr(copiar_barridos(*t));
  ASSERT_EQ(repartos.size(), 3u);
  ASSERT_EQ(barridos.size(), 3u);
  const int checks[] = {1, 26, 51};
  for (int i = 0; i < 3; ++i) {
    const std::int64_t momento = inicio + 3600 * checks[i];
    EXPECT_EQ(repartos[i].momento, momento);
    EXPECT_EQ(barridos[i].momento, momento);
    // `momento / kDia` is the day number whose instant the run must precede by under an hour.
    const std::int64_t r_dia = instante_barrido(momento / kDia);
    EXPECT_GT(momento, r_dia - 3600);
    EXPECT_LT(momento, r_dia);
    EXPECT_TRUE(barridos[i].motivo == "el edge no tiene saldo" && !barridos[i].ejecutado);
  }
  const std::vector<std::string> lineas = {
      "[tesoreria] reparto: -0 NUVEL entre 0 contribuidores (sin contribuidores activos)",
      "[tesoreria] barrido: el edge no tiene saldo"};
  ASSERT_EQ(r->lineas.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(r->lineas[i], lineas[i % 2]);
}

// With two checks: a start at R − 3601 checks at R − 1 and runs. A start at R − 3600 checks
// exactly at R and does not. From R − 1 both checks come after R. From R − 7200 the checks fall on
// R − 3600 and R, and the window is open at both ends.
TEST(TesoreriaBucle, EdgesOfTheCheck) {
  const std::int64_t r0 = instante_barrido(20800);
  const std::pair<std::int64_t, std::size_t> casos[] = {
      {r0 - 3601, 1},  // the first check at R - 1 runs
      {r0 - 3600, 0},  // at R itself it does not
      {r0 - 1, 0},     // nothing before the first period has passed
      {r0 - 7200, 0},  // checks at R - 3600 and at R: that day is skipped
  };
  for (const auto& [inicio, corridas] : casos) {
    auto t = std::make_shared<Tesoreria>();
    const auto r = correr_bucle(t, inicio, 2);
    EXPECT_EQ(correr(copiar_repartos(*t)).size(), corridas) << inicio - r0;
    EXPECT_EQ(r->lineas.size(), 2 * corridas);
  }
}

// ------------------------------------------------------------------------------------------
// Against the real binary.

TEST(TesoreriaServicio, BothRoutesServeTheDocument) {
  APOYO_SIN_FICHEROS_DE_SECRETO();
  apoyo::Servicio s;
  // The document depends on the current time, so the body is matched against every second between
  // just before and just after the request.
  for (const char* ruta : {"/tesoreria", "/mirel/tesoreria"}) {
    const auto antes = marco::ahora_unix();
    const auto r = apoyo::get(s.puerto(), ruta);
    const auto despues = marco::ahora_unix();
    ASSERT_EQ(r.estado, 200) << ruta;
    EXPECT_EQ(r.cabecera("content-type"), "application/json");
    bool igual = false;
    for (auto t = antes; t <= despues; ++t) igual |= r.cuerpo == marco::json::escribir(documento({}, {}, 0, t));
    EXPECT_TRUE(igual) << r.cuerpo;
  }
  // The route serves GET only, so POST gets 405.
  EXPECT_EQ(apoyo::pedir(s.puerto(), "POST", "/tesoreria").estado, 405);
}

}  // namespace
}  // namespace tesoreria
