/*
 * Tests a mesh in which nodes report pulses of probe counts together with the addresses they saw.
 * medir_tendencia splits pulses into the last hour and the hour before, relative to a given now,
 * and estado_clima names the result. anotar_origenes and anotar_pulso fill Origenes and Pulsos,
 * and armar_clima turns the trend and both stores into the climate JSON. leer_pulso reads a pulse
 * body leniently, falling back to defaults instead of rejecting it. Malla keeps both stores behind
 * locks that coroutines take in turn, and the last test drives the same flow through the service's
 * HTTP routes.
 */
#include "amenazas/malla.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apoyo/cliente.hpp"
#include "apoyo/correr.hpp"
#include "apoyo/servicio.hpp"
#include "marco/json.hpp"

namespace malla {
namespace {

using nlohmann::json;

// A fixed now; every pulse time below is an offset from it.
constexpr std::int64_t T = 1'800'000'000;

Pulso pulso(const std::string& nodo, std::int64_t ts, std::uint64_t sondeos) {
  Pulso p;
  p.nodo = nodo;
  p.ts = ts;
  p.sondeos = sondeos;
  return p;
}

TEST(Malla, TrendAndClimate) {
  struct Caso {
    std::uint64_t previa, ultima;
    double pct;
    const char* estado;
  };
  // pct is the change from the hour before in percent, rounded to a whole number, so 100 to 151
  // gives 51.0. The state changes only beyond 50 either way, so exactly 50.0 and -50.0 stay
  // stable. With nothing in the hour before, pct is 0.0, and only zero in both hours reads as no
  // recent activity.
  const Caso casos[] = {
      {100, 151, 51.0, "presion en aumento"}, {100, 150, 50.0, "actividad estable"},
      {100, 0, -100.0, "presion bajando"},    {100, 50, -50.0, "actividad estable"},
      {100, 49, -51.0, "presion bajando"},    {0, 7, 0.0, "actividad estable"},
      {0, 0, 0.0, "sin actividad reciente"},  {1000, 1005, 1.0, "actividad estable"},  // 0.5 rounds away from zero
      {1000, 995, -1.0, "actividad estable"}, {1000, 999, 0.0, "actividad estable"},    // -0.1 is 0.0, not -0.0
  };
  for (const auto& c : casos) {
    // Pulse a is 5000 s old, inside the hour before; pulse b is 10 s old, inside the last hour.
    Pulsos p{pulso("a", T - 5000, c.previa), pulso("b", T - 10, c.ultima)};
    const Tendencia t = medir_tendencia(p, T);
    EXPECT_EQ(t.hora_previa, c.previa);
    EXPECT_EQ(t.ultima_hora, c.ultima);
    EXPECT_EQ(t.pct, c.pct) << c.previa << " -> " << c.ultima;
    // Rounding a small negative, as in 1000 to 999, must give +0.0 and not -0.0.
    EXPECT_FALSE(std::signbit(t.pct) && t.pct == 0.0);
    EXPECT_EQ(estado_clima(t), c.estado) << c.previa << " -> " << c.ultima;
  }
  // Window edges: exactly 3600 s old is the hour before; 7200 s old is outside both.
  Pulsos bordes{pulso("a", T - 3600, 3), pulso("a", T - 3599, 5), pulso("a", T - 7200, 11), pulso("a", T - 7199, 13)};
  const Tendencia t = medir_tendencia(bordes, T);
  EXPECT_EQ(t.ultima_hora, 5u);
  // The hour before holds 3 (3600 s old) plus 13 (7199 s old); the pulse 7200 s old counts in
  // neither.
  EXPECT_EQ(t.hora_previa, 16u);
}

TEST(Malla, PulsesOriginsAndTheClimateObject) {
  Origenes o;
  Pulsos p;
  anotar_origenes(o, "n1", {"1.1.1.1", "2.2.2.2", "1.1.1.1"});
  anotar_origenes(o, "n1", {"2.2.2.2"});  // the same node again: not coordinated
  anotar_origenes(o, "n2", {"1.1.1.1"});
  anotar_origenes(o, "n3", {"1.1.1.1"});
  EXPECT_EQ(o.coordinados, 1u);
  EXPECT_EQ(o.nodos.at("1.1.1.1"), (std::vector<std::string>{"n1", "n2", "n3"}));

  // Each call takes its own now. viejo is 86350 s old at T - 50 and stays; at T it is 86400 s old
  // and is pruned.
  anotar_pulso(p, pulso("viejo", T - 86400, 1000), T - 100);
  anotar_pulso(p, pulso("n1", T - 50, 4), T - 50);
  anotar_pulso(p, pulso("n2", T, 3), T);  // 86400 s after the first: it goes
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p.front().nodo, "n1");

  // Nodes are the distinct reporters among the pulses. The most hit node has the most probes (n1
  // with 4 against n2 with 3), and the last hour sums 4 + 3.
  const json c = armar_clima(medir_tendencia(p, T), o, p);
  EXPECT_EQ(c["producto"], "Clima de ataques — malla VelmoraChain");
  EXPECT_EQ(c["nodos_en_la_malla"], 2);
  EXPECT_EQ(c["nodo_mas_golpeado"], (json{{"nodo", "n1"}, {"sondeos", 4}}));
  EXPECT_EQ(c["origenes_totales"], 2);
  EXPECT_EQ(c["origenes_coordinados"], 1);
  EXPECT_EQ(c["detalle_coordinados"],
            json::array({{{"ip", "1.1.1.1"}, {"nodos", {"n1", "n2", "n3"}}, {"nodos_golpeados", 3}}}));
  EXPECT_EQ(c["sondeos_ultima_hora"], 7);
  EXPECT_EQ(c["estado"], "actividad estable");

  // With nothing recorded, the hit node is null and every count is zero; the writer sorts keys and
  // keeps 0.0 as a decimal.
  const json vacio = armar_clima({}, Origenes{}, Pulsos{});
  EXPECT_EQ(marco::json::escribir(vacio),
            R"({"detalle_coordinados":[],"estado":"sin actividad reciente","interpretacion":{"coordinado":"una IP )"
            R"(que golpea varios nodos revela una campaña, no un escaneo casual","tendencia":"se compara la ultima )"
            R"(hora con la anterior; un pico aislado no es clima, tres horas de subida si"},"nodo_mas_golpeado":null,)"
            R"("nodos_en_la_malla":0,"origenes_coordinados":0,"origenes_totales":0,"por_que_vale":"un nodo solo ve )"
            R"(lo que le pegan a el; la malla distingue un ataque dirigido de una campaña contra toda la red",)"
            R"("producto":"Clima de ataques — malla VelmoraChain","sondeos_hora_previa":0,"sondeos_ultima_hora":0,)"
            R"("tendencia_pct":0.0})");

  // Twelve addresses, each seen by nodes a and b: all twelve count as coordinated, but the detail
  // lists only ten.
  Origenes muchos;
  for (int i = 0; i < 12; ++i) {
    anotar_origenes(muchos, "a", {std::to_string(i)});
    anotar_origenes(muchos, "b", {std::to_string(i)});
  }
  const json m = armar_clima({}, muchos, Pulsos{});
  EXPECT_EQ(m["origenes_coordinados"], 12);
  EXPECT_EQ(m["detalle_coordinados"].size(), 10u);
}

// A pulse's node name is one object, shared by every address it lists, by the pulse held in the
// list, and by later pulses of the same node: never one copy per address.
marco::Tarea<void> registrar_y_copiar(Malla& m, std::string nodo, Direcciones primero, Direcciones segundo, Origenes& o,
                                      Pulsos& p) {
  co_await m.registrar(pulso(nodo, T, 1), std::move(primero), T);
  co_await m.registrar(pulso(nodo, T, 1), std::move(segundo), T);
  {
    // The origins' lock is released at the end of this block before the pulses' lock is taken, so
    // the two are never held together.
    auto a = co_await m.origenes.bloquear();
    o = *a;
  }
  auto b = co_await m.pulsos.bloquear();
  p = *b;
}

TEST(Malla, APulseNamesItsNodeOnce) {
  Malla m;
  Origenes o;
  Pulsos p;
  const std::string nodo(20'000, 'n');
  apoyo::correr(registrar_y_copiar(m, nodo, {"1.1.1.1", "2.2.2.2"}, {"3.3.3.3", "1.1.1.1"}, o, p));
  const amenazas::Nombre& n = o.nodos.at("1.1.1.1").front();
  EXPECT_EQ(n, nodo);
  // comparte asks whether two names are the same object, not just equal text.
  for (const char* ip : {"2.2.2.2", "3.3.3.3"}) EXPECT_TRUE(n.comparte(o.nodos.at(ip).front())) << ip;
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(n.comparte(p.front().nodo));
  EXPECT_TRUE(n.comparte(p.back().nodo));
  EXPECT_EQ(o.nodos.at("1.1.1.1").size(), 1u);
}

TEST(Malla, ReadingAPulse) {
  struct Caso {
    const char* cuerpo;
    const char* nodo;
    std::vector<std::string> ips;
    std::uint64_t sondeos;
  };
  // Reading never fails on shape. A non-string nodo becomes "desconocido" and an empty one stays
  // empty. A non-array ips gives none, and non-string entries are skipped. sondeos keeps only
  // non-negative integers, so -3, 5.0 and 5e0 all give 0, while the largest 64-bit value passes.
  const Caso casos[] = {
      {R"({"nodo":"n","ips":["1.1.1.1",5,"2.2.2.2"],"sondeos":7})", "n", {"1.1.1.1", "2.2.2.2"}, 7},
      {R"({"sondeos":-3})", "desconocido", {}, 0},
      {R"({"sondeos":5.0,"nodo":""})", "", {}, 0},
      {R"({"sondeos":5e0,"nodo":1,"ips":"1.1.1.1"})", "desconocido", {}, 0},
      {R"({"sondeos":18446744073709551615})", "desconocido", {}, 18446744073709551615u},
      {R"([1,2])", "desconocido", {}, 0},
      {"{}", "desconocido", {}, 0},
      // A key given twice counts by its last value, whatever the earlier one was.
      {R"({"nodo":"a","ips":["1"],"sondeos":3,"nodo":"b","ips":["2",["3"],{"x":"4"},"5"],"sondeos":4})", "b", {"2", "5"}, 4},
      {R"({"nodo":"a","nodo":7,"ips":["1"],"ips":{"x":["2"]},"sondeos":3,"sondeos":-0})", "desconocido", {}, 0},
      {"\xEF\xBB\xBF{\"nodo\":\"bom\"}", "bom", {}, 0},
      {R"({"otro":{"nodo":"x","ips":["9"]},"ips":[]})", "desconocido", {}, 0},
  };
  for (const auto& c : casos) {
    const LecturaPulso l = leer_pulso(c.cuerpo);
    EXPECT_EQ(l.pulso.nodo, c.nodo) << c.cuerpo;
    EXPECT_EQ(l.ips, c.ips) << c.cuerpo;
    EXPECT_EQ(l.pulso.sondeos, c.sondeos) << c.cuerpo;
  }
  EXPECT_EQ(leer_pulso(R"({"barridos":4})").pulso.barridos, 4u);
  // Faults are worded as the frame's parser words them.
  const std::string hondo = "{\"x\":" + std::string(marco::json::kProfundidadMaxima, '[') +
                            std::string(marco::json::kProfundidadMaxima, ']') + "}";
  // hondo nests kProfundidadMaxima arrays inside the object, one level past the parser's limit.
  for (const std::string& malo : {std::string("{"), std::string(R"({"ips":["\xff"]})"), hondo}) {
    const LecturaPulso l = leer_pulso(malo);
    ASSERT_TRUE(l.malformado) << malo;
    EXPECT_EQ(*l.malformado, marco::json::parsear(malo).error());
  }
}

// ------------------------------------------------------------------------------------------
// Against the real binary.

TEST(MallaServicio, PulsesFromPeersMakeTheClimate) {
  APOYO_SIN_FICHEROS_DE_SECRETO();
  apoyo::Servicio s;
  const auto p = s.puerto();
  // Before any pulse arrives, the climate has no hit node.
  EXPECT_EQ(apoyo::get(p, "/malla/clima").json()["nodo_mas_golpeado"], nullptr);
  // The non-string 7 in ips is skipped, so norte reports two addresses.
  auto r = apoyo::post_json(p, "/malla/pulso", R"({"nodo":"norte","ips":["1.1.1.1",7,"2.2.2.2"],"sondeos":7})");
  EXPECT_EQ(r.cuerpo, R"({"nodo":"norte","ok":true})");
  // 2.0 is not an integer, so sur is recorded with 0 probes.
  EXPECT_EQ(apoyo::post_json(p, "/malla/pulso", R"({"nodo":"sur","ips":["1.1.1.1"],"sondeos":2.0})").cuerpo,
            R"({"nodo":"sur","ok":true})");
  // A body that is not an object is still accepted, as an unknown node; only unparseable text gets
  // 400.
  EXPECT_EQ(apoyo::post_json(p, "/malla/pulso", "[]").cuerpo, R"({"nodo":"desconocido","ok":true})");
  EXPECT_EQ(apoyo::post_json(p, "/malla/pulso", "{").estado, 400);
  EXPECT_EQ(apoyo::get(p, "/malla/pulso").estado, 405);

  const json c = apoyo::get(p, "/malla/clima").json();
  // Only norte's 7 count, since sur and desconocido add 0. No pulse falls in the hour before, so
  // the trend is 0.0.
  EXPECT_EQ(c["sondeos_ultima_hora"], 7);
  EXPECT_EQ(c["sondeos_hora_previa"], 0);
  EXPECT_EQ(c["tendencia_pct"], 0.0);
  EXPECT_EQ(c["estado"], "actividad estable");
  // norte, sur and desconocido each count as a node, even with no probes.
  EXPECT_EQ(c["nodos_en_la_malla"], 3);
  EXPECT_EQ(c["nodo_mas_golpeado"], (json{{"nodo", "norte"}, {"sondeos", 7}}));
  EXPECT_EQ(c["origenes_totales"], 2);
  EXPECT_EQ(c["origenes_coordinados"], 1);
  EXPECT_EQ(c["detalle_coordinados"],
            json::array({{{"ip", "1.1.1.1"}, {"nodos", {"norte", "sur"}}, {"nodos_golpeados", 2}}}));
}

}  // namespace
}  // namespace malla
