/*
 * Tests the bridge that, on each pass, exports the local threat registry's profiles to the
 * federation store and sends the node's pulse to the mesh. clasificar_export, so_probable_export,
 * exportar and pulso_local are checked as plain functions. pasada runs as a coroutine on private
 * event loops, with the stores' contents copied out afterwards under their locks. bucle runs
 * inside an in-process server on a manual clock, to check when its first pass happens and what the
 * routes show after it.
 */
#include "amenazas/puente.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "apoyo/servidor_en_proceso.hpp"
#include "marco/reloj.hpp"
#include "marco/tiempo.hpp"

namespace puente {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// Ports run from 20 upward, one per count; flags, first seen and last seen are the same for every
// profile.
amenazas::PerfilAmenaza perfil(const std::string& ip, std::size_t puertos, std::uint64_t sondeos, std::uint8_t ttl) {
  amenazas::PerfilAmenaza p;
  p.ip = ip;
  for (std::size_t i = 0; i < puertos; ++i) p.puertos.push_back(static_cast<std::uint16_t>(20 + i));
  p.flags_tcp = {2, 18};
  p.sondeos = sondeos;
  p.ttl = ttl;
  p.primer_visto = 100;
  p.ultimo_visto = 200;
  return p;
}

TEST(Puente, ExportRules) {
  const amenazas::PerfilAmenaza tres = perfil("a", 3, 2, 64);
  // Three ports already make a sweep under the export rules.
  EXPECT_EQ(clasificar_export(tres), "barrido de puertos");
  EXPECT_EQ(amenazas::clasificar(tres), "sondeo aislado");  // the registry's own view differs
  // More than 10 probes is insistent: 11 is, 10 is not.
  EXPECT_EQ(clasificar_export(perfil("a", 2, 11, 64)), "sondeo insistente");
  EXPECT_EQ(clasificar_export(perfil("a", 2, 10, 64)), "sondeo aislado");
  // A TTL up to 100 reads as linux/unix, 101 to 200 as windows, and above 200 as network gear.
  const std::pair<int, const char*> ttls[] = {{0, "linux/unix"}, {100, "linux/unix"}, {101, "windows"},
                                              {110, "windows"},  {200, "windows"},    {201, "red/router"},
                                              {250, "red/router"}};
  for (const auto& [ttl, so] : ttls) EXPECT_EQ(so_probable_export(static_cast<std::uint8_t>(ttl)), so) << ttl;

  amenazas::PerfilAmenaza grande = perfil("9.9.9.9", 1, 5, 110);
  // An unsigned last-seen time beyond INT64_MAX is clamped to it on export.
  grande.ultimo_visto = UINT64_MAX;
  const federacion::AmenazaFederada a = exportar(grande, "seed");
  EXPECT_EQ(a.ip, "9.9.9.9");
  EXPECT_EQ(a.clasificacion, "sondeo aislado");
  EXPECT_EQ(a.so_probable, "windows");
  EXPECT_EQ(a.sondeos, 5u);
  EXPECT_EQ(a.flags_tcp, (std::vector<std::uint8_t>{2, 18}));
  EXPECT_EQ(a.ttl, 110);
  EXPECT_EQ(a.visto_en, (std::vector<std::string>{"seed"}));
  EXPECT_EQ(a.primer_visto, 100);
  EXPECT_EQ(a.ultimo_visto, INT64_MAX);  // a time beyond the signed range does not turn negative

  // Probes sum over the profiles (2 + 5 = 7), ips counts the profiles, and only the three-port one
  // counts as a sweep.
  const PulsoLocal l = pulso_local({perfil("a", 3, 2, 64), perfil("b", 1, 5, 64)}, "seed", 1234);
  EXPECT_EQ(l.pulso.nodo, "seed");
  EXPECT_EQ(l.pulso.ts, 1234);
  EXPECT_EQ(l.pulso.sondeos, 7u);
  EXPECT_EQ(l.pulso.ips, 2u);
  EXPECT_EQ(l.pulso.barridos, 1u);
  EXPECT_EQ(l.ips, (std::vector<std::string>{"a", "b"}));
}

// Passes run as coroutines on a private event loop, with the time given by hand.
template <class F>
void correr(F&& tarea) {
  // run returns once the spawned coroutine has finished, so each call is one complete, blocking
  // step.
  asio::io_context ioc;
  asio::co_spawn(ioc, std::forward<F>(tarea), asio::detached);
  ioc.run();
}

// Copies of the stores' parts, taken under their locks (free coroutines: a capturing coroutine
// lambda would outlive its captures).
marco::Tarea<void> copiar(federacion::Federacion& f, federacion::Tabla& t, federacion::Nodos& n) {
  {
    // The first lock is released at the end of this block, before the second is taken.
    auto a = co_await f.amenazas.bloquear();
    t = *a;
  }
  auto b = co_await f.nodos.bloquear();
  n = *b;
}

marco::Tarea<void> copiar(malla::Malla& m, malla::Origenes& o, malla::Pulsos& p) {
  {
    auto a = co_await m.origenes.bloquear();
    o = *a;
  }
  auto b = co_await m.pulsos.bloquear();
  p = *b;
}

TEST(Puente, PassesOverTheRealStores) {
  amenazas::RegistroAmenazas registro;
  // The path names no existing file; the checks below expect the store to start empty.
  federacion::Federacion fed("/nonexistent/federacion.json");
  malla::Malla malla;
  const std::string nodo = "seed";
  federacion::Tabla tabla;
  federacion::Nodos nodos;
  malla::Origenes origenes;
  malla::Pulsos pulsos;

  // Each pasada is handed its own time: 1000 here, then 1030 and 1060.
  correr(pasada(nodo, registro, fed, malla, 1000));  // empty registry: nothing changes
  correr(copiar(fed, tabla, nodos));
  correr(copiar(malla, origenes, pulsos));
  EXPECT_TRUE(tabla.empty());
  EXPECT_TRUE(nodos.empty());
  EXPECT_TRUE(origenes.nodos.empty());
  EXPECT_TRUE(pulsos.empty());

  amenazas::LoteXdp lote;
  // Five events from one address to port 22, all with tcp_flags 2 and TTL 64, make one profile of
  // 5 probes.
  for (int i = 0; i < 5; ++i) lote.anadir(100 + i, "203.0.113.5", 22, 2, 64);
  correr(registro.aplicar(std::move(lote)));
  correr(pasada(nodo, registro, fed, malla, 1030));
  correr(pasada(nodo, registro, fed, malla, 1060));  // the same profile again: counts add
  correr(copiar(fed, tabla, nodos));
  correr(copiar(malla, origenes, pulsos));
  // Each of the two passes exports the same 5 probes, and the store adds them up to 10; the node's
  // time is that of the later pass.
  EXPECT_EQ(tabla.at("203.0.113.5").sondeos, 10u);
  EXPECT_EQ(tabla.at("203.0.113.5").visto_en, (std::vector<std::string>{"seed"}));
  EXPECT_EQ(nodos.at("seed"), 1060);
  EXPECT_EQ(origenes.nodos.at("203.0.113.5"), (std::vector<std::string>{"seed"}));
  ASSERT_EQ(pulsos.size(), 2u);
  EXPECT_EQ(pulsos.back().sondeos, 5u);  // a running total, not the change
  EXPECT_EQ(pulsos.back().ts, 1060);
}

// The loop itself: its first pass 30 s after start, as the service runs it (the registry, the
// store and the mesh behind their routes on a real socket), on a manual clock.
TEST(PuenteBucle, FirstPassThirtySecondsAfterStart) {
  apoyo::DirTemporal dir;
  auto registro = std::make_shared<amenazas::RegistroAmenazas>();
  auto federada = std::make_shared<federacion::Federacion>((dir / "federacion.json").string());
  auto malla_ataques = std::make_shared<malla::Malla>();
  // The pass lands at the wall time the routes read.
  auto reloj = std::make_shared<marco::RelojManual>(marco::ahora_unix() - 30);
  marco::Router rutas = amenazas::router(registro);
  rutas.fusionar(federacion::router(federada));
  rutas.fusionar(malla::router(malla_ataques));
  apoyo::ServidorEnProceso servidor(std::move(rutas), {});
  // The loop starts before the batch is posted, but it sleeps on the manual clock, so no pass runs
  // until the clock moves.
  marco::lanzar(servidor.runtime(), bucle("nodo-puente", registro, federada, malla_ataques, reloj));
  const auto p = servidor.puerto();
  json lote = json::array();
  for (int puerto : {22, 23, 80})
    lote.push_back({{"ts", 50}, {"src_ip", "192.0.2.77"}, {"dst_port", puerto}, {"proto", "tcp"}, {"tcp_flags", 2},
                    {"pkt_size", 60}, {"ttl", 250}, {"iface", "eth0"}});
  ASSERT_EQ(apoyo::post_json(p, "/xdp/evento", lote.dump()).cuerpo, R"({"ok":true,"recibidos":3})");

  // Waits until the loop is asleep on the clock, so the advances below are not lost before it
  // begins waiting.
  ASSERT_TRUE(reloj->esperar_durmientes(1));
  reloj->avanzar(29s);
  EXPECT_EQ(apoyo::get(p, "/federacion/amenazas").json()["total"], 0);  // no pass before 30 s
  reloj->avanzar(1s);
  ASSERT_TRUE(reloj->esperar_durmientes(1));  // the pass is over: asleep again
  const json t = apoyo::get(p, "/federacion/amenazas").json();
  ASSERT_EQ(t["total"], 1);
  const json& a = t["amenazas"][0];
  EXPECT_EQ(a["ip"], "192.0.2.77");
  EXPECT_EQ(a["clasificacion"], "barrido de puertos");  // 3 ports by the export rules
  // TTL 250 is above 200.
  EXPECT_EQ(a["so_probable"], "red/router");
  EXPECT_EQ(a["visto_en"], json::array({"nodo-puente"}));
  // The registry's own route still classifies the same profile as isolated.
  EXPECT_EQ(apoyo::get(p, "/amenazas/vivas").json()["amenazas"][0]["clasificacion"], "sondeo aislado");

  const json e = apoyo::get(p, "/federacion/estado").json();
  ASSERT_EQ(e["nodos"].size(), 1u);
  EXPECT_EQ(e["nodos"][0]["nodo"], "nodo-puente");
  EXPECT_EQ(e["nodos"][0]["activo"], true);
  const json c = apoyo::get(p, "/malla/clima").json();
  // The pulse carries the 3 probes of the three events.
  EXPECT_EQ(c["nodo_mas_golpeado"], (json{{"nodo", "nodo-puente"}, {"sondeos", 3}}));
  EXPECT_EQ(c["sondeos_ultima_hora"], 3);
  EXPECT_EQ(c["origenes_totales"], 1);
}

}  // namespace
}  // namespace puente
