/*
 * Tests the resonance measurement end to end. The pure functions come first: componer turns raw
 * Lecturas into an Instantanea, puntuar gives the score, flujo_por_minuto gives events per minute
 * since midnight, and texto prints the snapshot as fixed-order JSON. Then medir runs one pass
 * against fake servers: a JSON-RPC node, a proving service's health route and a threat registry.
 * Next, bucle repeats passes and publishes each result, which ultima() reads back. Last, the real
 * binary, configured through NODO_RPC and ZK_URL, is polled on /resonancia until a pass succeeds.
 */
#include "observabilidad/resonancia.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "amenazas/amenazas.hpp"
#include "apoyo/correr.hpp"
#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "apoyo/servidor_falso.hpp"

namespace resonancia {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// A multiple of 86 400, so any offset added to it is exactly the seconds elapsed in that day.
constexpr std::int64_t kMedianoche = 20'000 * 86'400;  // 00:00:00 UTC of some day

TEST(Resonancia, ScoreAndSnapshotCases) {
  struct Caso {
    const char* nombre;
    Lecturas l;
    Instantanea esperada;
  };
  Lecturas vacia;
  Lecturas plena{true, 2500, 1e6, 0.0002, 100.0, 120, 40};
  Lecturas llena = plena;
  llena.mempool_size = 12000;
  Lecturas nula{true, 0, 0, 0, std::nullopt, 0, 0};
  const Caso casos[] = {
      // Everything down: an empty mempool still gives its 0.4.
      {"todo caido", vacia, {0, 0, 0, 0, 0, 0, 0, 0, 9999, 0, 0.4, 0}},
      {"todo vivo", plena, {2500, 1e6, 0.0002, 100, 1, 1, 1, 120.0 / 10, 0, 3, 0.3 + 0.3 * 0.9 + 0.4 * 0.5, 1}},
      {"mempool lleno", llena, {12000, 1e6, 0.0002, 100, 1, 1, 1, 12, 0, 3, 0.3 + 0.3 * 0.9, 1}},
      // A null result is an answer: counted, scrape_ok, values 0.
      {"resultado nulo", nula, {0, 0, 0, 0, 0, 0, 0, 0, 9999, 1, 0.4, 1}},
  };
  for (const auto& c : casos) {
    const Instantanea i = componer(c.l, kMedianoche + 600);  // ten minutes past midnight
    const Instantanea& e = c.esperada;
    // Both arrays list the twelve fields in the same order, so the loop index in a failure message
    // names the field that differs.
    const double obtenidos[] = {i.mempool_size, i.mempool_bytes, i.fee_rate, i.zk_latencia_ms, i.zk_up, i.talvek_up,
                                i.talvek_health, i.flujo_eventos_min, i.desfase_s, i.fuentes_vivas, i.score, i.scrape_ok};
    const double esperados[] = {e.mempool_size, e.mempool_bytes, e.fee_rate, e.zk_latencia_ms, e.zk_up, e.talvek_up,
                                e.talvek_health, e.flujo_eventos_min, e.desfase_s, e.fuentes_vivas, e.score, e.scrape_ok};
    for (int k = 0; k < 12; ++k) EXPECT_DOUBLE_EQ(obtenidos[k], esperados[k]) << c.nombre << " value " << k;
  }
  EXPECT_DOUBLE_EQ(puntuar(2500, 100, 1, 1), 0.77);
  // Zk is down, so the latency term is zero: 0.3 + 0 + 0.4 × 0.5 = 0.5.
  EXPECT_DOUBLE_EQ(puntuar(2500, 100, 0, 1), 0.5);  // down: the latency term counts 1000 ms
  // A negative mempool pushes the sum past one; the result is held at 1.0.
  EXPECT_DOUBLE_EQ(puntuar(-1e9, 0, 1, 1), 1.0);    // clamped
}

TEST(Resonancia, EventsPerMinuteSinceMidnight) {
  EXPECT_DOUBLE_EQ(flujo_por_minuto(120, kMedianoche + 30), 120.0);  // floored at one minute
  // Ninety seconds is 1.5 minutes, so 120 / 1.5 = 80.
  EXPECT_DOUBLE_EQ(flujo_por_minuto(120, kMedianoche + 90), 80.0);
  // One minute before midnight is 23:59 of the previous day, which is 1439 minutes into that day.
  EXPECT_DOUBLE_EQ(flujo_por_minuto(1440, kMedianoche - 60), 1440.0 / 1439.0);
  EXPECT_DOUBLE_EQ(flujo_por_minuto(0, kMedianoche + 90), 0.0);
}

TEST(Resonancia, SnapshotTextKeepsItsOrder) {
  // Every value prints with a decimal point, even zero, and keys keep the struct order rather than
  // sorting.
  EXPECT_EQ(texto(Instantanea{}),
            R"({"mempool_size":0.0,"mempool_bytes":0.0,"fee_rate":0.0,"zk_latencia_ms":0.0,"zk_up":0.0,)"
            R"("talvek_up":0.0,"talvek_health":0.0,"flujo_eventos_min":0.0,"desfase_s":0.0,"fuentes_vivas":0.0,)"
            R"("score":0.0,"scrape_ok":0.0})");
  Instantanea i;
  i.desfase_s = 9999;
  i.score = 0.77;
  const std::string t = texto(i);
  EXPECT_NE(t.find(R"("desfase_s":9999.0,)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("score":0.77,)"), std::string::npos) << t;
}

// ------------------------------------------------------------------------------------------
// One pass and the loop against real local servers.

using apoyo::correr;

// A chain node answering each method through `mempool` / `tarifa` bodies.
apoyo::ServidorFalso::Funcion nodo(std::string mempool, std::string tarifa) {
  return [mempool, tarifa](const apoyo::PeticionRecibida& p) {
    // One server plays both RPC calls; the method name in the request body picks which canned
    // reply goes back.
    const bool fee = p.cuerpo.find("estimatesmartfee") != std::string::npos;
    return apoyo::Contestacion{200, fee ? tarifa : mempool};
  };
}

std::shared_ptr<amenazas::RegistroAmenazas> registro_con_eventos(int n) {
  auto r = std::make_shared<amenazas::RegistroAmenazas>();
  amenazas::LoteXdp lote;
  // Each event comes from the same address and uses a different port, starting at 20.
  for (int i = 0; i < n; ++i) lote.anadir(1, "10.0.0.1", static_cast<std::uint16_t>(20 + i), 2, 64);
  // With zero events the registry is returned untouched, so it stays empty.
  if (n > 0) correr(r->aplicar(std::move(lote)));
  return r;
}

TEST(ResonanciaMedida, ReadsTheNodeTheProvingServiceAndTheSensorFeed) {
  apoyo::ServidorFalso node(nodo(R"({"result":{"size":2500,"bytes":123456},"error":null,"id":"res"})",
                                 R"({"result":{"feerate":0.00012,"blocks":6},"error":null})"));
  // An empty 204 answer still counts as the proving service being up.
  apoyo::ServidorFalso zk([](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{204, ""}; });
  Resonancia r(node.url(), zk.url());
  auto amenazas = registro_con_eventos(4);
  const Instantanea i = correr(medir(r, *amenazas));

  const auto pedidas = node.recibidas();
  ASSERT_EQ(pedidas.size(), 2u);
  EXPECT_EQ(pedidas[0].metodo, "POST");
  EXPECT_EQ(pedidas[0].objetivo, "/");
  EXPECT_EQ(pedidas[0].cabeceras.at("content-type"), "application/json");
  // Both calls POST to the root with the id "res"; the fee estimate follows the mempool query and
  // asks for a six-block target.
  EXPECT_EQ(pedidas[0].cuerpo, R"({"id":"res","jsonrpc":"1.0","method":"getmempoolinfo","params":[]})");
  EXPECT_EQ(pedidas[1].cuerpo, R"({"id":"res","jsonrpc":"1.0","method":"estimatesmartfee","params":[6]})");
  const auto sondeos = zk.recibidas();
  ASSERT_EQ(sondeos.size(), 1u);
  EXPECT_EQ(sondeos[0].metodo, "GET");
  EXPECT_EQ(sondeos[0].objetivo, "/health");

  EXPECT_EQ(i.mempool_size, 2500.0);
  EXPECT_EQ(i.mempool_bytes, 123456.0);
  EXPECT_EQ(i.fee_rate, 0.00012);
  EXPECT_EQ(i.zk_up, 1.0);
  EXPECT_GT(i.zk_latencia_ms, 0.0);
  EXPECT_LT(i.zk_latencia_ms, 5000.0);
  EXPECT_EQ(i.talvek_up, 1.0);
  EXPECT_EQ(i.talvek_health, 1.0);
  EXPECT_GT(i.flujo_eventos_min, 0.0);
  EXPECT_EQ(i.desfase_s, 0.0);
  // Three sources are live here: the node, the proving service and the threat feed with its four
  // events.
  EXPECT_EQ(i.fuentes_vivas, 3.0);
  EXPECT_DOUBLE_EQ(i.score, puntuar(2500, i.zk_latencia_ms, 1, 1));
  EXPECT_EQ(i.scrape_ok, 1.0);
}

TEST(ResonanciaMedida, BadNodeRepliesGiveZeros) {
  struct Caso {
    std::string mempool;
    std::string tarifa;
    double fuentes;  // the node counts as a source only when "result" came back
    double size;
    double fee;
  };
  // Each row shows a rule. Non-JSON or a missing "result" keeps the node out of the source count.
  // A present "result" of the wrong shape counts but yields zeros. Numeric fields pass through as
  // they are, even a negative fee rate.
  const Caso casos[] = {
      {"<html>no</html>", "{", 0, 0, 0},
      {R"({"error":"x"})", "[1]", 0, 0, 0},
      {R"({"result":"texto"})", R"({"result":"0.1"})", 1, 0, 0},
      {R"({"result":null})", R"({"result":null})", 1, 0, 0},
      {R"({"result":{"size":"2500","bytes":true}})", R"({"result":{"feerate":[1]}})", 1, 0, 0},
      {R"({"result":{"size":7}})", R"({"result":{"feerate":-1}})", 1, 7, -1},
  };
  for (const auto& c : casos) {
    apoyo::ServidorFalso node(nodo(c.mempool, c.tarifa));
    // Port 9 has no listener, so the proving service is always down in these cases.
    Resonancia r(node.url(), "http://127.0.0.1:9");
    amenazas::RegistroAmenazas vacio;
    const Instantanea i = correr(medir(r, vacio));
    EXPECT_EQ(i.fuentes_vivas, c.fuentes) << c.mempool;
    EXPECT_EQ(i.scrape_ok, c.fuentes) << c.mempool;
    EXPECT_EQ(i.mempool_size, c.size) << c.mempool;
    EXPECT_EQ(i.mempool_bytes, 0.0) << c.mempool;
    EXPECT_EQ(i.fee_rate, c.fee) << c.tarifa;
    EXPECT_EQ(i.zk_up, 0.0);
    // An empty threat registry always reads as the 9999 s lag.
    EXPECT_EQ(i.desfase_s, 9999.0);
  }
}

TEST(ResonanciaMedida, ADownOrHangingProvingServiceCostsAtMostTheLimit) {
  apoyo::ServidorFalso caido([](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{503, "{}"}; });
  amenazas::RegistroAmenazas vacio;
  Instantanea i = correr(medir(Resonancia("http://127.0.0.1:9", caido.url()), vacio));
  EXPECT_EQ(i.zk_up, 0.0);
  EXPECT_EQ(i.zk_latencia_ms, 0.0);
  // Nothing is live, so only the empty-mempool term of 0.4 remains.
  EXPECT_DOUBLE_EQ(i.score, 0.4);

  apoyo::ServidorFalso colgado([](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{200, "", "text/plain", 60s}; });
  const auto inicio = std::chrono::steady_clock::now();
  i = correr(medir(Resonancia("http://127.0.0.1:9", colgado.url()), vacio));
  const auto duracion = std::chrono::steady_clock::now() - inicio;
  EXPECT_EQ(i.zk_up, 0.0);
  EXPECT_GE(duracion, 4900ms);
  // A reply held back for 60 s must be cut off by the five-second limit; the upper bound leaves
  // slack for scheduling.
  EXPECT_LT(duracion, 7s);
}

TEST(ResonanciaMedida, TheLoopOutlivesABadPass) {
  apoyo::ServidorFalso node(nodo("no es json", "no es json"));
  auto r = std::make_shared<Resonancia>(node.url(), "http://127.0.0.1:9");
  auto amenazas = std::make_shared<amenazas::RegistroAmenazas>();
  asio::io_context ioc;
  // The loop and every read of ultima() share one io_context, so reads run on the same thread as
  // the loop's publishing.
  asio::co_spawn(ioc, bucle(r, amenazas, marco::reloj_del_sistema(), 50ms), asio::detached);
  std::thread hilo([&] { ioc.run(); });
  auto leer = [&] { return asio::co_spawn(ioc, r->ultima(), asio::use_future).get(); };
  const auto limite = std::chrono::steady_clock::now() + 10s;
  while (node.recibidas().size() < 4 && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(leer().scrape_ok, 0.0);
  EXPECT_EQ(leer().desfase_s, 9999.0);  // a pass was published
  // The handler changes while the loop keeps running. A later pass should succeed without any
  // restart.
  node.cambiar(nodo(R"({"result":{"size":10,"bytes":20}})", R"({"result":{"feerate":0.5}})"));
  Instantanea i;
  while ((i = leer()).scrape_ok == 0.0 && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(i.scrape_ok, 1.0);
  EXPECT_EQ(i.mempool_size, 10.0);
  EXPECT_EQ(i.fee_rate, 0.5);
  ioc.stop();
  hilo.join();
}

// ------------------------------------------------------------------------------------------
// Against the real binary.

TEST(ResonanciaServicio, PublishesTheFirstMeasurement) {
  APOYO_SIN_FICHEROS_DE_SECRETO();
  apoyo::ServidorFalso node(nodo(R"({"result":{"size":2500,"bytes":900000}})", R"({"result":{"feerate":0.0001}})"));
  apoyo::ServidorFalso zk([](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{200, "ok", "text/plain"}; });
  // The binary takes the fake node and proving service from its environment.
  apoyo::Servicio s(apoyo::Entorno{{"NODO_RPC", node.url()}, {"ZK_URL", zk.url()}});
  std::string texto;
  const auto limite = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    texto = apoyo::get(s.puerto(), "/resonancia").cuerpo;
    // The first reads may come before any pass has run. Polling stops at the first successful pass
    // or after 20 s.
    if (json::parse(texto)["scrape_ok"] == 1.0 || std::chrono::steady_clock::now() > limite) break;
    std::this_thread::sleep_for(50ms);
  }
  const std::regex forma(
      R"(\{"mempool_size":2500\.0,"mempool_bytes":900000\.0,"fee_rate":0\.0001,"zk_latencia_ms":[0-9]+\.[0-9]+,)"
      R"("zk_up":1\.0,"talvek_up":0\.0,"talvek_health":0\.0,"flujo_eventos_min":0\.0,"desfase_s":9999\.0,)"
      R"("fuentes_vivas":2\.0,"score":0\.[0-9]+,"scrape_ok":1\.0\})");
  EXPECT_TRUE(std::regex_match(texto, forma)) << texto;
  // The decision memory's height loop asks the same node; its queries carry the id "altura".
  const auto pedidas = node.recibidas();
  const auto primera = std::find_if(pedidas.begin(), pedidas.end(),
                                    [](const apoyo::PeticionRecibida& p) { return p.cuerpo.find(R"("id":"res")") != std::string::npos; });
  ASSERT_NE(primera, pedidas.end());
  EXPECT_EQ(primera->cuerpo, R"({"id":"res","jsonrpc":"1.0","method":"getmempoolinfo","params":[]})");
  EXPECT_EQ(zk.recibidas().at(0).objetivo, "/health");
}

}  // namespace
}  // namespace resonancia
