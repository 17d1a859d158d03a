/*
 * Tests Turnos, the coroutine form of a bounded turn pool. esperar is awaited for a turn object,
 * and the slot is freed when that object dies at the end of usar. Registro records entry order,
 * the current and peak number inside, and the completed count, all under one mutex. The tests
 * check arrival-order admission and the bound, and that libres returns to full afterwards.
 */
#include "minero/turnos.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "marco/tiempo.hpp"

namespace minero {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Registro {
  std::mutex m;
  std::vector<int> entradas;
  int dentro = 0;
  int maximo = 0;
  int total = 0;
};

marco::Tarea<void> usar(Turnos& t, Registro& r, int id, std::chrono::milliseconds retener) {
  auto turno = co_await t.esperar();
  {
    std::lock_guard g(r.m);
    r.entradas.push_back(id);
    r.maximo = std::max(r.maximo, ++r.dentro);
  }
  if (retener.count() > 0) co_await marco::dormir(retener);
  {
    std::lock_guard g(r.m);
    --r.dentro;
    ++r.total;
  }
}

TEST(Turnos, AtMostNInsideAdmittedInArrivalOrder) {
  asio::io_context ioc;
  Turnos t(2);
  Registro r;
  // 1 holds its slot longest, 2 frees the other one first; 3..6 wait and go in as slots free.
  const std::chrono::milliseconds retener[] = {80ms, 20ms, 15ms, 5ms, 10ms, 1ms};
  for (int id = 1; id <= 6; ++id) asio::co_spawn(ioc, usar(t, r, id, retener[id - 1]), asio::detached);
  ioc.run();
  EXPECT_EQ(r.entradas, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r.maximo, 2);
  EXPECT_EQ(t.libres(), 2u);
}

marco::Tarea<void> repetir(Turnos& t, Registro& r) {
  // Every 50th use holds its turn for 1 ms, so waiters pile up.
  for (int i = 0; i < 200; ++i) co_await usar(t, r, 0, i % 50 == 0 ? 1ms : 0ms);
}

TEST(Turnos, ManyThreadsNeverExceedTheBound) {
  asio::io_context ioc;
  Turnos t(3);
  Registro r;
  for (int i = 0; i < 8; ++i) asio::co_spawn(ioc, repetir(t, r), asio::detached);
  std::vector<std::thread> hilos;
  // Four threads run the same io_context, so coroutines resume concurrently. This is why Registro
  // needs its mutex.
  for (int i = 0; i < 4; ++i) hilos.emplace_back([&] { ioc.run(); });
  for (auto& h : hilos) h.join();
  EXPECT_LE(r.maximo, 3);
  // Eight coroutines of 200 uses each make 1600.
  EXPECT_EQ(r.total, 1600);
  EXPECT_EQ(t.libres(), 3u);
}

}  // namespace
}  // namespace minero
