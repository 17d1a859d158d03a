#include "marco/reloj.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "marco/runtime.hpp"

namespace marco {
namespace {

using namespace std::chrono_literals;

struct Despertares {
  std::mutex m;
  std::vector<std::string> orden;
  std::vector<std::int64_t> momentos;
  std::vector<std::string> leer() {
    std::lock_guard l(m);
    return orden;
  }
  void anotar(std::string nombre, std::int64_t momento) {
    std::lock_guard l(m);
    orden.push_back(std::move(nombre));
    momentos.push_back(momento);
  }
};

Tarea<void> dormilon(std::shared_ptr<RelojManual> r, Reloj::Duracion d, std::string nombre, Despertares* s) {
  co_await r->dormir(d);
  s->anotar(std::move(nombre), r->ahora());
}

// Sleepers on a runtime, the time moved from the test thread: each wakes only once the time
// has passed its deadline, those due together in deadline order, arrival order on a tie.
TEST(RelojManual, SleepersWakeWhenTheTimePassesTheirDeadlineInOrder) {
  auto reloj = std::make_shared<RelojManual>(5000);
  Despertares s;
  Runtime runtime(1);
  runtime.arrancar();
  for (auto [d, n] : std::initializer_list<std::pair<Reloj::Duracion, const char*>>{
           {30s, "c"}, {10s, "a"}, {20s, "b1"}, {20s, "b2"}})
    lanzar(runtime, dormilon(reloj, d, n, &s));
  ASSERT_TRUE(reloj->esperar_durmientes(4));
  EXPECT_EQ(reloj->ahora(), 5000);

  reloj->avanzar(9s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(s.leer().empty());  // nothing is due yet
  EXPECT_EQ(reloj->durmientes(), 4u);
  EXPECT_EQ(reloj->ahora(), 5009);

  reloj->avanzar(11s);  // 20 s: three are due
  EXPECT_EQ(reloj->durmientes(), 1u);
  for (int i = 0; i < 200 && s.leer().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.leer(), (std::vector<std::string>{"a", "b1", "b2"}));

  reloj->avanzar(10min);
  for (int i = 0; i < 200 && s.leer().size() < 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.leer(), (std::vector<std::string>{"a", "b1", "b2", "c"}));
  EXPECT_EQ(reloj->durmientes(), 0u);
  runtime.detener();
  EXPECT_EQ(s.momentos, (std::vector<std::int64_t>{5020, 5020, 5020, 5620}));
}

// A loop that sleeps again after each wake-up: the test waits for the sleep before moving time.
Tarea<void> bucle(std::shared_ptr<RelojManual> r, Despertares* s) {
  for (int i = 0;; ++i) {
    co_await r->dormir(60s);
    s->anotar(std::to_string(i), r->ahora());
  }
}

TEST(RelojManual, ALoopRunsOnePassPerPeriod) {
  auto reloj = std::make_shared<RelojManual>(0);
  Despertares s;
  {
    Runtime runtime(1);
    runtime.arrancar();
    lanzar(runtime, bucle(reloj, &s));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(reloj->esperar_durmientes(1));
      reloj->avanzar(59s);
      reloj->avanzar(1s);
    }
    ASSERT_TRUE(reloj->esperar_durmientes(1));  // the third pass is over: asleep again
  }
  EXPECT_EQ(reloj->durmientes(), 0u);  // a sleeper destroyed with its runtime leaves the clock
  EXPECT_EQ(s.orden, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(s.momentos, (std::vector<std::int64_t>{60, 120, 180}));
}

TEST(RelojManual, WaitingForSleepersEndsAtItsLimit) {
  RelojManual reloj;
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_FALSE(reloj.esperar_durmientes(1, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, 100ms);
  EXPECT_TRUE(reloj.esperar_durmientes(0, 100ms));
}

}  // namespace
}  // namespace marco
