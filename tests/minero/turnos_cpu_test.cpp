/*
 * Tests TurnosCpu, a blocking pool of turns for threads. tomar and devolver take and give back one
 * turn, TurnoCpu holds a turn for its scope, and esperando and libres report waiters and free
 * turns. It checks first-come admission and that holders never exceed the turn count under
 * contention.
 */
#include "minero/turnos_cpu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace minero {
namespace {

TEST(TurnosCpu, TurnsGoInArrivalOrder) {
  TurnosCpu f(1);
  // The only turn is taken here, so each thread below must queue.
  f.tomar();
  std::mutex m;
  std::vector<int> orden;
  std::vector<std::thread> hilos;
  for (int id = 1; id <= 5; ++id) {
    hilos.emplace_back([&f, &m, &orden, id] {
      TurnoCpu turno(&f);
      std::lock_guard g(m);
      orden.push_back(id);
    });
    while (f.esperando() < static_cast<std::size_t>(id)) std::this_thread::yield();  // queued before the next
  }
  // Releasing the turn lets the queue drain in order.
  f.devolver();
  for (auto& h : hilos) h.join();
  EXPECT_EQ(orden, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(f.libres(), 1u);
}

TEST(TurnosCpu, NeverMoreHoldersThanTurns) {
  TurnosCpu f(2);
  std::atomic<int> dentro{0}, maximo{0};
  std::vector<std::thread> hilos;
  for (int i = 0; i < 8; ++i) {
    hilos.emplace_back([&] {
      for (int k = 0; k < 500; ++k) {
        TurnoCpu turno(&f);
        const int d = ++dentro;
        int m = maximo.load();
        while (d > m && !maximo.compare_exchange_weak(m, d)) {
        }
        --dentro;
      }
    });
  }
  for (auto& h : hilos) h.join();
  EXPECT_LE(maximo.load(), 2);
  EXPECT_EQ(f.libres(), 2u);
  EXPECT_EQ(f.esperando(), 0u);
}

}  // namespace
}  // namespace minero
