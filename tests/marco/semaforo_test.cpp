#include "marco/mutex_async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "marco/tiempo.hpp"

namespace marco {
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

Tarea<void> usar(SemaforoAsync& t, Registro& r, int id, std::chrono::milliseconds retener) {
  auto permiso = co_await t.adquirir();
  {
    std::lock_guard g(r.m);
    r.entradas.push_back(id);
    r.maximo = std::max(r.maximo, ++r.dentro);
  }
  if (retener.count() > 0) co_await dormir(retener);
  {
    std::lock_guard g(r.m);
    --r.dentro;
    ++r.total;
  }
}

TEST(SemaforoAsync, AtMostNInsideAdmittedInArrivalOrder) {
  asio::io_context ioc;
  SemaforoAsync t(2);
  Registro r;
  // 1 holds its slot longest, 2 frees the other one first; 3..6 wait and go in as slots free.
  const std::chrono::milliseconds retener[] = {80ms, 20ms, 15ms, 5ms, 10ms, 1ms};
  for (int id = 1; id <= 6; ++id) asio::co_spawn(ioc, usar(t, r, id, retener[id - 1]), asio::detached);
  ioc.run();
  EXPECT_EQ(r.entradas, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r.maximo, 2);
  EXPECT_EQ(t.libres(), 2u);
}

Tarea<void> repetir(SemaforoAsync& t, Registro& r) {
  for (int i = 0; i < 200; ++i) co_await usar(t, r, 0, i % 50 == 0 ? 1ms : 0ms);
}

TEST(SemaforoAsync, ManyThreadsNeverExceedTheBound) {
  asio::io_context ioc;
  SemaforoAsync t(3);
  Registro r;
  for (int i = 0; i < 8; ++i) asio::co_spawn(ioc, repetir(t, r), asio::detached);
  std::vector<std::thread> hilos;
  for (int i = 0; i < 4; ++i) hilos.emplace_back([&] { ioc.run(); });
  for (auto& h : hilos) h.join();
  EXPECT_LE(r.maximo, 3);
  EXPECT_EQ(r.total, 1600);
  EXPECT_EQ(t.libres(), 3u);
}

// A place given back while others wait goes to the oldest of them, never to a caller trying
// at that moment; with every place back, trying succeeds up to the capacity.
TEST(SemaforoAsync, TryingNeverOvertakesAWaiter) {
  asio::io_context ioc;
  SemaforoAsync t(2);
  auto a = t.intentar();
  auto b = t.intentar();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(t.intentar());
  Registro r;
  asio::co_spawn(ioc, usar(t, r, 1, 0ms), asio::detached);
  ioc.run_one();  // 1 waits
  a.soltar();     // its place goes to 1, which has not run yet
  EXPECT_FALSE(t.intentar());
  ioc.run();
  EXPECT_EQ(r.entradas, (std::vector<int>{1}));
  b.soltar();
  EXPECT_EQ(t.libres(), 2u);
  auto c = t.intentar(), d = t.intentar();
  EXPECT_TRUE(c && d);
  EXPECT_FALSE(t.intentar());
}

}  // namespace
}  // namespace marco
