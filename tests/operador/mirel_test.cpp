/*
 * Tests Mirel's decision pipeline. observacion condenses an Observado into one text line. decidir
 * applies fixed rules in order and says whether the model must be consulted. completar_con_modelo
 * fills or clears the decision from a model answer, and ejecutada checks a tool against the tool
 * list. ciclo reads, decides and stores into a history capped at 200, which decisiones_json
 * summarises.
 */
#include "operador/mirel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>

#include "marco/json.hpp"
#include "operador/mirel_producto.hpp"

namespace mirel {
namespace {

namespace asio = boost::asio;
using marco::Tarea;
using nlohmann::json;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Mirel, ObservationLine) {
  // The field order matches the output: 3 IPs, 40 events, 25 probes, 2 sweeps, 4 live, 1 silent,
  // then score, lag, mempool and zk_up.
  Observado o{3, 40, 25, 2, 4, 1, 0.776, 9999.0, 2500.4, 1.0};
  EXPECT_EQ(observacion(o),
            "amenazas: 3 IPs, 2 barridos, 25 sondeos, 40 eventos | swarm: 4 vivos, 1 mudos | "
            "resonancia: score=0.78, desfase=9999s, mempool=2500, zk_up=1");
  o.desfase_s = kInf;
  o.score = kNaN;
  o.mempool_size = -0.2;
  const std::string t = observacion(o);
  // The score keeps two decimals while lag and mempool have none, so -0.2 prints as "-0". Infinity
  // and NaN are written out as text.
  EXPECT_NE(t.find("score=NaN, desfase=infs, mempool=-0, zk_up=1"), std::string::npos) << t;
}

TEST(Mirel, RulesInOrder) {
  struct Caso {
    Observado o;
    std::optional<std::string> herramienta;
    json argumentos;
    std::string razon;
    bool modelo;
  };
  const Caso casos[] = {
      {{0, 0, 0, 10, 0, 1, 0.9, 0, 0, 1}, "alertar_workers_caidos", {{"cantidad", 1}},
       "1 worker(s) sin reportar en 3x su intervalo", false},
      {{0, 0, 0, 3, 2, 0, 0.9, 0, 0, 1}, "bloquear_barridos", {{"barridos", 3}}, "3 IPs haciendo barrido de puertos", false},
      {{0, 0, 0, 2, 2, 0, 0.9, 600.0, 0, 1}, std::nullopt, json::object(), "todo dentro de parametros", false},
      {{0, 0, 0, 2, 2, 0, 0.9, 600.5, 0, 1}, "revisar_flujo", {{"desfase_s", 600.5}},
       "el flujo de eventos lleva mas de 10 min parado", false},
      {{0, 0, 0, 0, 0, 0, 0.9, kInf, 0, 1}, "revisar_flujo", {{"desfase_s", nullptr}},
       "el flujo de eventos lleva mas de 10 min parado", false},
      {{0, 0, 0, 0, 0, 0, 0.5, kNaN, 0, 1}, std::nullopt, json::object(), "todo dentro de parametros", false},
      {{0, 0, 0, 0, 0, 0, kNaN, 0, 0, 1}, std::nullopt, json::object(), "todo dentro de parametros", false},
      {{0, 0, 0, 0, 0, 0, 0.49, 0, 0, 1}, std::nullopt, json::object(), "", true},
  };
  for (const auto& c : casos) {
    auto v = decidir(c.o, "obs");
    EXPECT_EQ(v.consultar_modelo, c.modelo) << c.razon;
    EXPECT_EQ(v.decision.herramienta, c.herramienta) << c.razon;
    EXPECT_EQ(marco::json::escribir(v.decision.argumentos), marco::json::escribir(c.argumentos)) << c.razon;
    EXPECT_EQ(v.decision.razon, c.razon);
  }
}

TEST(Mirel, ModelAnswersInTheGreyZone) {
  const auto lista = herramientas();
  Decision d;
  completar_con_modelo(d, std::pair<std::string, std::string>{"escalar_nodos", "demanda"});
  EXPECT_EQ(d.herramienta, "escalar_nodos");
  EXPECT_EQ(d.razon, "demanda");
  // escalar_nodos is taken from the model yet reports not executed, while revisar_flujo does, and
  // an unknown name does not.
  EXPECT_FALSE(ejecutada(lista, d.herramienta));
  EXPECT_TRUE(ejecutada(lista, std::string("revisar_flujo")));
  EXPECT_FALSE(ejecutada(lista, std::string("borrar_todo")));
  completar_con_modelo(d, std::nullopt);
  EXPECT_FALSE(d.herramienta);
  EXPECT_EQ(d.razon, "resonancia baja; modelo no disponible");
}

Tarea<Observado> leer_fijo(Observado o) { co_return o; }

marco::Tarea<std::optional<std::pair<std::string, std::string>>> sin_modelo(const std::string&) { co_return std::nullopt; }

Tarea<void> ciclos(Mirel& m, int n, std::vector<Decision>& fin) {
  // The manual clock starts at 1000 and moves one second after each cycle, so cycle i is stamped
  // 1000 + i.
  marco::RelojManual reloj(1000);
  for (int i = 0; i < n; ++i) {
    co_await ciclo(m, sin_modelo, reloj);
    reloj.avanzar(std::chrono::seconds(1));
  }
  fin = co_await m.historial();
}

TEST(Mirel, HistoryKeepsTheLast200) {
  Observado o{0, 0, 0, 0, 0, 1, 0.9, 0, 0, 1};
  // One silent worker makes every cycle choose the worker alert, which the last decision shows as
  // executed.
  Mirel m("http://127.0.0.1:9", "m", [o] { return leer_fijo(o); });
  asio::io_context ioc;
  std::vector<Decision> fin;
  asio::co_spawn(ioc, ciclos(m, 201, fin), asio::detached);
  ioc.run();
  ASSERT_EQ(fin.size(), 200u);
  // 201 cycles are stamped 1000 through 1200, and the cap of 200 drops only the first.
  EXPECT_EQ(fin.front().momento, 1001);  // the first decision is gone
  EXPECT_EQ(fin.back().momento, 1200);
  EXPECT_TRUE(fin.back().ejecutada);
}

TEST(Mirel, DecisionStatistics) {
  std::vector<Decision> h(4);
  h[0].herramienta = "alertar_workers_caidos", h[0].ejecutada = true;
  h[1].herramienta = "alertar_workers_caidos", h[1].ejecutada = true;
  h[2].herramienta = "bloquear_barridos";
  h[3].razon = "todo dentro de parametros";
  const json j = mirel_producto::decisiones_json("m", h);
  EXPECT_EQ(j["estadisticas"]["con_accion_propuesta"], 3);
  EXPECT_EQ(j["estadisticas"]["ejecutadas_sin_humano"], 2);
  // Three decisions propose a tool and two ran without a human: 2/3 rounds to 0.67. The decisions
  // list is newest first, so index 0 is h[3].
  EXPECT_EQ(j["estadisticas"]["ratio_autonomia"], 0.67);
  EXPECT_EQ(j["decisiones"][1]["requeria_autorizacion"], true);   // bloquear_barridos
  EXPECT_EQ(j["decisiones"][0]["requeria_autorizacion"], false);  // no tool
  EXPECT_FALSE(j["decisiones"][0].contains("argumentos"));
  const json vacio = mirel_producto::decisiones_json("m", {});
  EXPECT_EQ(marco::json::escribir(vacio["estadisticas"]),
            R"({"con_accion_propuesta":0,"decisiones_totales":0,"ejecutadas_sin_humano":0,"ratio_autonomia":0.0})");
  EXPECT_EQ(vacio["decisiones"], json::array());
  // Only the latest 20 of a full history are listed.
  EXPECT_EQ(mirel_producto::decisiones_json("m", std::vector<Decision>(200))["decisiones"].size(), 20u);
}

}  // namespace
}  // namespace mirel
