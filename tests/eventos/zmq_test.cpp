#include "eventos/zmq.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "eventos/apoyo_eventos.hpp"

namespace eventos {
namespace {

using namespace std::chrono_literals;

TEST(Suscriptor, WaitsGrowAfterFailuresInARow) {
  const std::pair<unsigned, std::chrono::milliseconds> casos[] = {
      {0, 0ms}, {1, 1ms}, {2, 2ms}, {3, 4ms}, {10, 512ms}, {11, 1000ms}, {12, 1000ms}, {64, 1000ms}, {~0u, 1000ms},
  };
  for (const auto& [fallos, espera] : casos) EXPECT_EQ(espera_tras_fallos(fallos), espera) << fallos;
}

// Notifications from a real PUB socket are received; once the context is shut down
// every receive fails, and the loop waits instead of spinning a core.
TEST(Suscriptor, ReceivesAndDoesNotSpinOnFailures) {
  eventos_prueba::PublicadorZmq pub;
  auto s = Suscriptor::conectar(pub.endpoint());
  ASSERT_TRUE(s);
  websocket::Difusor difusor;
  std::atomic<bool> parar{false};
  std::atomic<std::uint64_t> recepciones{0};
  std::thread hilo([&] { suscribir(*s, "bloque", difusor, parar, &recepciones); });
  // A subscription takes effect some time after connecting: publish until one arrives.
  bool llego = false;
  for (int i = 0; i < 100 && !llego; ++i) {
    pub.enviar({"hashblock", "ab"});
    std::this_thread::sleep_for(20ms);
    llego = recepciones.load() > 1;
  }
  ASSERT_TRUE(llego);

  s->apagar();
  std::this_thread::sleep_for(50ms);  // the blocked receive returns and failures begin
  const std::uint64_t antes = recepciones.load();
  std::this_thread::sleep_for(400ms);
  parar = true;
  hilo.join();
  // Waits of 1, 2, 4 ... ms: about nine attempts in the 450 ms after the shutdown.
  EXPECT_LE(recepciones.load() - antes, 12u);
}

}  // namespace
}  // namespace eventos
