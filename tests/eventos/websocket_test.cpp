#include "eventos/websocket.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "apoyo/servidor_en_proceso.hpp"
#include "eventos/apoyo_eventos.hpp"
#include "eventos/zmq.hpp"
#include "marco/hash.hpp"
#include "marco/tiempo.hpp"

namespace websocket {
namespace {

using namespace std::chrono_literals;
using eventos_prueba::ClienteWs;
using eventos_prueba::hex;
using eventos_prueba::PublicadorZmq;
using nlohmann::json;

TEST(Eventos, Texts) {
  EXPECT_EQ(evento_cadena("", "bloque", 0), R"({"bytes":0,"hex":"","tipo":"bloque","ts":0})");
  EXPECT_EQ(evento_cadena(std::string("\x00\x01\x7f\x80\xfe\xff", 6), "tx", -5),
            R"({"bytes":6,"hex":"00017f80feff","tipo":"tx","ts":-5})");
  EXPECT_EQ(aviso_retraso(44), R"({"mensajes_perdidos":44,"tipo":"retraso"})");
  const json saludo = {{"tipo", "conectado"},
                       {"canales", {"bloque", "tx", "amenaza", "swap"}},
                       {"nota", "eventos en vivo desde ZMQ del nodo; no hay historico"}};
  EXPECT_EQ(kSaludo, saludo.dump());
}

TEST(Eventos, OnlyTheSecondPartIsTheBody) {
  EXPECT_FALSE(eventos::evento_de({}, "bloque", 7));
  EXPECT_FALSE(eventos::evento_de({"hashblock"}, "bloque", 7));
  EXPECT_EQ(eventos::evento_de({"hashblock", "ab"}, "bloque", 7), evento_cadena("ab", "bloque", 7));
  EXPECT_EQ(eventos::evento_de({"rawtx", "", std::string("\x01\0\0\0", 4)}, "tx", 7), evento_cadena("", "tx", 7));
}

// ------------------------------------------------------------------------------------------
// Against the real binary, fed by real PUB sockets and read by real WebSocket clients.

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    APOYO_SIN_FICHEROS_DE_SECRETO();
  }
};

std::string evento_esperado(const std::string& cuerpo, const std::string& tipo, const std::string& recibido) {
  const auto ts = json::parse(recibido).value("ts", std::int64_t{-1});
  return evento_cadena(cuerpo, tipo, ts);
}

TEST_F(Relay, EveryFeedReachesEveryClientFromItsConnectionOn) {
  PublicadorZmq bloques, tx;
  apoyo::Servicio s(apoyo::Entorno{{"ZMQ_BLOQUES", bloques.endpoint()}, {"ZMQ_TX", tx.endpoint()}});
  EXPECT_TRUE(s.proceso().esperar_linea("[ws] suscrito a " + bloques.endpoint() + " (bloque)", 5s));
  EXPECT_TRUE(s.proceso().esperar_linea("[ws] suscrito a " + tx.endpoint() + " (tx)", 5s));

  ClienteWs a(s.puerto());
  EXPECT_EQ(a.siguiente(), std::string(kSaludo));
  ASSERT_TRUE(eventos_prueba::sincronizar(bloques, a));
  ASSERT_TRUE(eventos_prueba::sincronizar(tx, a));

  // Published before the second client connects: only the first one sees it.
  bloques.enviar({"hashblock", "antes"});
  const auto antes = a.siguiente();
  ASSERT_TRUE(antes);
  EXPECT_EQ(*antes, evento_esperado("antes", "bloque", *antes));

  ClienteWs b(s.puerto());
  EXPECT_EQ(b.siguiente(), std::string(kSaludo));

  // One part: nothing. Two parts: the body. Three parts: the second is the body. The label is
  // the feed's, whatever the topic says.
  const auto desde = marco::ahora_unix();
  const std::string cuerpo("\x00\x01\xfe\xff", 4);
  bloques.enviar({"una-sola-parte"});
  bloques.enviar({"rawtx", cuerpo});
  bloques.enviar({"rawblock", "", std::string("\x07\0\0\0", 4)});
  for (ClienteWs* c : {&a, &b}) {
    const auto uno = c->siguiente();
    ASSERT_TRUE(uno);
    EXPECT_EQ(*uno, evento_esperado(cuerpo, "bloque", *uno));
    const auto ts = json::parse(*uno)["ts"].get<std::int64_t>();
    EXPECT_GE(ts, desde);
    EXPECT_LE(ts, marco::ahora_unix());
    const auto dos = c->siguiente();
    ASSERT_TRUE(dos);
    EXPECT_EQ(*dos, evento_esperado("", "bloque", *dos));
    EXPECT_EQ(json::parse(*dos)["bytes"], 0);
  }
  tx.enviar({"hashtx", "abc", std::string("\x01\0\0\0", 4)});
  for (ClienteWs* c : {&a, &b}) {
    const auto m = c->siguiente();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, evento_esperado("abc", "tx", *m));
  }
  EXPECT_EQ(s.proceso().errores().find("[ws]"), std::string::npos);
}

TEST_F(Relay, ASlowClientLosesTheOldestAndIsToldHowMany) {
  PublicadorZmq bloques;
  apoyo::Servicio s(apoyo::Entorno{{"ZMQ_BLOQUES", bloques.endpoint()}});
  ClienteWs testigo(s.puerto());
  EXPECT_EQ(testigo.siguiente(), std::string(kSaludo));
  ASSERT_TRUE(eventos_prueba::sincronizar(bloques, testigo));

  // The slow client reads nothing: a message far bigger than the socket buffers stalls its
  // connection, and 300 more are published meanwhile.
  ClienteWs lento(s.puerto(), {.leyendo = false, .buffer_recepcion = 64 * 1024});
  const std::string relleno(6 * 1024 * 1024, '\x5a');
  bloques.enviar({"rawblock", relleno});
  const auto limite = std::chrono::steady_clock::now() + 20s;
  while (lento.bytes_pendientes() < 16 * 1024 && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(lento.bytes_pendientes(), 16 * 1024u);
  for (int i = 0; i < 300; ++i) bloques.enviar({"hashtx", "n-" + std::to_string(i)});

  // The witness sees the last one (it may itself lag behind a burst): all 300 are in the queue.
  for (int visto = -1; visto < 299;) {
    const auto m = testigo.siguiente();
    ASSERT_TRUE(m) << visto;
    const auto j = json::parse(*m);
    if (j["tipo"] != "bloque" || j["bytes"] == relleno.size()) continue;
    const auto cuerpo = marco::desde_hex(j["hex"].get<std::string>());
    const int n = std::stoi(std::string(cuerpo->begin() + 2, cuerpo->end()));
    ASSERT_GT(n, visto);
    visto = n;
  }

  lento.empezar_a_leer();
  EXPECT_EQ(lento.siguiente(), std::string(kSaludo));
  const auto grande = lento.siguiente();
  ASSERT_TRUE(grande);
  EXPECT_EQ(*grande, evento_esperado(relleno, "bloque", *grande));
  EXPECT_EQ(lento.siguiente(), R"({"mensajes_perdidos":44,"tipo":"retraso"})");
  for (int i = 44; i < 300; ++i) {
    const auto m = lento.siguiente();
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(*m, evento_esperado("n-" + std::to_string(i), "bloque", *m)) << i;
  }
  bloques.enviar({"hashtx", "fin"});
  const auto fin = lento.siguiente();
  ASSERT_TRUE(fin);
  EXPECT_EQ(*fin, evento_esperado("fin", "bloque", *fin));
}

TEST_F(Relay, ClientFramesAreIgnoredUntilItCloses) {
  PublicadorZmq bloques;
  apoyo::Servicio s(apoyo::Entorno{{"ZMQ_BLOQUES", bloques.endpoint()}});
  ClienteWs a(s.puerto());
  EXPECT_EQ(a.siguiente(), std::string(kSaludo));
  ASSERT_TRUE(eventos_prueba::sincronizar(bloques, a));
  ClienteWs b(s.puerto());
  EXPECT_EQ(b.siguiente(), std::string(kSaludo));

  // Text and pings: still connected (the pong is the WebSocket layer's).
  EXPECT_TRUE(b.enviar_texto("hola"));
  EXPECT_TRUE(b.enviar_ping());
  bloques.enviar({"hashblock", "uno"});
  for (ClienteWs* c : {&a, &b}) {
    const auto m = c->siguiente();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, evento_esperado("uno", "bloque", *m));
  }

  // A close frame ends that client only.
  EXPECT_TRUE(b.enviar_cierre());
  EXPECT_TRUE(b.terminada(5s));
  bloques.enviar({"hashblock", "dos"});
  const auto m = a.siguiente();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, evento_esperado("dos", "bloque", *m));
}

TEST_F(Relay, PongsAmongBatchedFramesLeaveEveryFrameWhole) {
  PublicadorZmq bloques;
  apoyo::Servicio s(apoyo::Entorno{{"ZMQ_BLOQUES", bloques.endpoint()}});
  ClienteWs c(s.puerto());
  EXPECT_EQ(c.siguiente(), std::string(kSaludo));
  ASSERT_TRUE(eventos_prueba::sincronizar(bloques, c));
  // Bursts go out as runs of frames written together; pings land among them. Message sizes
  // cross both short length forms of the frame head.
  auto cuerpo = [](int i) { return "p-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 20, 'x'); };
  for (int rafaga = 0; rafaga < 20; ++rafaga) {
    for (int i = rafaga * 100; i < rafaga * 100 + 100; ++i) bloques.enviar({"hashblock", cuerpo(i)});
    EXPECT_TRUE(c.enviar_ping());
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 2000; ++i) {
    const auto m = c.siguiente();
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(*m, evento_esperado(cuerpo(i), "bloque", *m)) << i;
  }
  const auto limite = std::chrono::steady_clock::now() + 5s;
  while (c.pongs() < 20 && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(c.pongs(), 20u);
}

TEST_F(Relay, AClientThatReadsNothingIsDroppedAndOneThatReadsIsKept) {
  // The relay's route on the frame's server in this process, with a write limit of 1 s (30 s in
  // the service).
  auto difusor = std::make_shared<Difusor>();
  marco::LimitesConexion limites;
  limites.escritura = 1s;
  apoyo::ServidorEnProceso servidor(router(difusor), limites);
  ClienteWs lector(servidor.puerto());
  ClienteWs mudo(servidor.puerto(), {.leyendo = false, .buffer_recepcion = 64 * 1024});
  EXPECT_EQ(lector.siguiente(), std::string(kSaludo));
  // A busy feed for 3 s: the silent client's socket fills and the writes to it stall.
  const std::string bloque(128 * 1024, 'b');
  const auto fin = std::chrono::steady_clock::now() + 3s;
  int publicados = 0;
  while (std::chrono::steady_clock::now() < fin) {
    difusor->publicar(evento_cadena(bloque, "bloque", ++publicados));
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < publicados; ++i) ASSERT_TRUE(lector.siguiente()) << i;
  mudo.empezar_a_leer();
  EXPECT_TRUE(mudo.terminada(5s));
  // Idle for twice the limit, the reading client is still there.
  std::this_thread::sleep_for(2s);
  difusor->publicar(evento_cadena("tras la pausa", "bloque", 0));
  EXPECT_EQ(lector.siguiente(), evento_cadena("tras la pausa", "bloque", 0));
}

TEST_F(Relay, AMalformedEndpointStopsOnlyItsFeedAndADownNodeIsNoError) {
  // The block feed's node is down when the service starts and comes up later.
  std::string endpoint_bloques;
  {
    PublicadorZmq provisional;
    endpoint_bloques = provisional.endpoint();
  }
  apoyo::Servicio s(apoyo::Entorno{{"ZMQ_BLOQUES", endpoint_bloques}, {"ZMQ_TX", "no-es-un-endpoint"}});
  EXPECT_TRUE(s.proceso().esperar_error("[ws] ZMQ no disponible en no-es-un-endpoint (¿falta -zmqpub* en el nodo?)\n", 5s));
  EXPECT_TRUE(s.proceso().esperar_linea("[ws] suscrito a " + endpoint_bloques + " (bloque)", 5s));
  PublicadorZmq bloques(endpoint_bloques);
  ClienteWs a(s.puerto());
  EXPECT_EQ(a.siguiente(), std::string(kSaludo));
  ASSERT_TRUE(eventos_prueba::sincronizar(bloques, a));
  bloques.enviar({"hashblock", "sigue"});
  const auto m = a.siguiente();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, evento_esperado("sigue", "bloque", *m));
  EXPECT_EQ(s.proceso().errores().find("no disponible en " + endpoint_bloques), std::string::npos);
  EXPECT_EQ(s.proceso().salida().find("(tx)"), std::string::npos);
}

TEST_F(Relay, APlainRequestGetsTheWebSocketRefusal) {
  apoyo::Servicio s;
  const auto r = apoyo::get(s.puerto(), "/ws");
  EXPECT_EQ(r.estado, 400);
  EXPECT_EQ(apoyo::pedir(s.puerto(), "POST", "/ws").estado, 405);
}

}  // namespace
}  // namespace websocket
