// The operator as the service assembles it: one real cycle of its loop on a manual clock, the
// model asked in the grey zone with the exact request, and the four documents, over a real socket.
#include <gtest/gtest.h>

#include <thread>

#include "amenazas/amenazas.hpp"
#include "apoyo/cliente.hpp"
#include "apoyo/servidor_en_proceso.hpp"
#include "apoyo/servidor_falso.hpp"
#include "marco/reloj.hpp"
#include "observabilidad/resonancia.hpp"
#include "operador/constitucion.hpp"
#include "operador/fuentes.hpp"
#include "operador/mirel.hpp"
#include "operador/modelo.hpp"
#include "operador/operadora.hpp"
#include "swaps/swarm.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(OperadorServicio, AFirstCycleAsksTheModelInTheGreyZone) {
  // A full mempool and a live sensor feed, nothing else wrong: score 0.3, no rule fires.
  apoyo::ServidorFalso nodo([](const apoyo::PeticionRecibida& p) {
    const auto metodo = json::parse(p.cuerpo).value("method", "");
    if (metodo == "getmempoolinfo") return apoyo::Contestacion{200, R"({"result":{"size":6000,"bytes":1},"error":null})"};
    return apoyo::Contestacion{200, R"({"result":{"feerate":0.0001},"error":null})"};
  });
  apoyo::ServidorFalso modelo([](const apoyo::PeticionRecibida&) {
    return apoyo::Contestacion{
        200, json{{"choices", {{{"message", {{"content", R"(Claro: {"herramienta":"reiniciar_servicio","razon":"zk lento"})"}}}}}}}.dump()};
  });
  // Steps 5, 7, 9 and 14 of the start-up, with the proving service on a closed port.
  auto registro_amenazas = std::make_shared<amenazas::RegistroAmenazas>();
  auto registro_swarm = std::make_shared<swarm::RegistroSwarm>();
  auto monitor = std::make_shared<resonancia::Resonancia>(nodo.url(), "http://127.0.0.1:9");
  auto operador = std::make_shared<mirel::Mirel>(modelo.url(), "modelo-de-prueba",
                                                 mirel::lector(registro_amenazas, registro_swarm, monitor));
  marco::Router rutas = amenazas::router(registro_amenazas);
  rutas.fusionar(mirel::router(operador));
  rutas.fusionar(operadora::router(std::make_shared<operadora::Operadora>(operadora::activa_desde("false"))));
  rutas.fusionar(constitucion::router(std::make_shared<constitucion::Constitucion>()));
  auto reloj = std::make_shared<marco::RelojManual>();
  apoyo::ServidorEnProceso servidor(std::move(rutas), {});
  marco::lanzar(servidor.runtime(), resonancia::bucle(monitor, registro_amenazas, reloj, 30s));
  marco::lanzar(servidor.runtime(), mirel::bucle(operador, reloj));
  const auto p = servidor.puerto();
  const auto evento = R"({"ts":1,"src_ip":"10.0.0.1","dst_port":22,"proto":"tcp","tcp_flags":2,"pkt_size":60,"ttl":64,"iface":"eth0"})";
  ASSERT_EQ(apoyo::post_json(p, "/xdp/evento", evento).json()["ok"], true);

  EXPECT_EQ(apoyo::get(p, "/mirel").json()["decisiones_registradas"], 0);
  EXPECT_EQ(apoyo::get(p, "/mirel/operadora").json()["activa"], false);
  // The monitor's first measurement (at start) and its second (at 30 s, after the event), then
  // the operator's first cycle at 60 s.
  ASSERT_TRUE(reloj->esperar_durmientes(2));
  reloj->avanzar(30s);
  ASSERT_TRUE(reloj->esperar_durmientes(2));
  EXPECT_TRUE(modelo.recibidas().empty());
  reloj->avanzar(30s);
  for (int i = 0; i < 400 && modelo.recibidas().empty(); ++i) std::this_thread::sleep_for(50ms);

  const auto pedidas = modelo.recibidas();
  ASSERT_EQ(pedidas.size(), 1u);
  EXPECT_EQ(pedidas[0].objetivo, "/v1/chat/completions");
  const std::string obs =
      "amenazas: 1 IPs, 0 barridos, 1 sondeos, 1 eventos | swarm: 0 vivos, 0 mudos | "
      "resonancia: score=0.30, desfase=0s, mempool=6000, zk_up=0";
  EXPECT_EQ(pedidas[0].cuerpo, mirel::cuerpo_consulta("modelo-de-prueba", mirel::herramientas(), obs));

  json m;
  for (int i = 0; i < 50; ++i) {
    m = apoyo::get(p, "/mirel").json();
    if (m["decisiones_registradas"] == 1) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(m["decisiones_registradas"], 1);
  const json d = m["ultimas"][0];
  EXPECT_EQ(d["herramienta"], "reiniciar_servicio");
  EXPECT_EQ(d["razon"], "zk lento");
  EXPECT_EQ(d["ejecutada"], false);
  EXPECT_EQ(d["argumentos"], json::object());
  EXPECT_EQ(d["observacion"], obs);
  EXPECT_EQ(m["modelo"], "modelo-de-prueba");
  EXPECT_EQ(m["herramientas"].size(), 6u);
  const json dec = apoyo::get(p, "/mirel/decisiones").json();
  EXPECT_EQ(dec["estadisticas"]["con_accion_propuesta"], 1);
  EXPECT_EQ(dec["decisiones"][0]["requeria_autorizacion"], true);
  EXPECT_EQ(apoyo::get(p, "/mirel/constitucion").json()["umbral_acciones_irreversibles"]["estado_actual"], nullptr);
}

}  // namespace
