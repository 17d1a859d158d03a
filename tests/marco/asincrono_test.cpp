// The fair async mutex, the broadcast queue and the blocking pool, on a real event loop.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "marco/difusion.hpp"
#include "marco/mutex_async.hpp"
#include "marco/pool.hpp"
#include "marco/tiempo.hpp"

namespace marco {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Takes the lock, appends +id on entry and -id on leaving, and holds the guard `g` until the
// coroutine ends, so each +id directly followed by its -id shows that no other holder ran in
// between.
Tarea<void> tomar_y_anotar(MutexAsync& m, std::vector<int>& orden, int id, std::chrono::milliseconds retener) {
  auto g = co_await m.bloquear();
  orden.push_back(id);
  if (retener.count() > 0) co_await dormir(retener);  // held across a suspension
  orden.push_back(-id);
}

// Five coroutines are spawned in id order on one thread, and only coroutine 1 holds the lock while
// it sleeps for 30 ms. Coroutines 2 to 5 therefore suspend in arrival order, and each one enters
// only when the previous holder releases.
TEST(MutexAsync, ArrivalOrderAndHoldingAcrossAWait) {
  asio::io_context ioc;
  MutexAsync m;
  std::vector<int> orden;
  // The first holder sleeps; the others queue in the order they arrived.
  for (int id = 1; id <= 5; ++id)
    asio::co_spawn(ioc, tomar_y_anotar(m, orden, id, id == 1 ? 30ms : 0ms), asio::detached);
  // One thread runs the loop until all five coroutines, and the 30 ms timer, have finished.
  ioc.run();
  // Traced: 1 enters and sleeps, and 2 to 5 queue. When 1 wakes and releases, 2 is handed the
  // lock, records 2 and -2 without suspending, then passes the lock to 3, and so on.
  EXPECT_EQ(orden, (std::vector<int>{1, -1, 2, -2, 3, -3, 4, -4, 5, -5}));
}

// Coroutines are free functions taking their state as parameters: a capturing coroutine lambda
// would outlive its captures.
Tarea<void> contar(MutexAsync& m, int& dentro, int& maximo, int& total) {
  // Each coroutine does 200 lock and unlock rounds, so the 8 spawned below give the expected total
  // of 8 × 200 = 1600.
  for (int i = 0; i < 200; ++i) {
    auto g = co_await m.bloquear();
    // `dentro` counts the current holders and `maximo` keeps the largest count seen. These are
    // plain ints shared by four threads, so the mutex is the only thing ordering their updates,
    // and `maximo` stays 1 only if no two holders overlap.
    maximo = std::max(maximo, ++dentro);
    ++total;
    --dentro;
  }
}

TEST(MutexAsync, ManyThreadsNeverOverlap) {
  asio::io_context ioc;
  MutexAsync m;
  int dentro = 0, maximo = 0, total = 0;
  // Every coroutine is spawned before any thread calls run, so all eight are queued when the loop
  // starts.
  for (int i = 0; i < 8; ++i) asio::co_spawn(ioc, contar(m, dentro, maximo, total), asio::detached);
  std::vector<std::thread> hilos;
  // Four threads run the same io_context, so a coroutine may resume on any of them after waiting
  // for the lock.
  for (int i = 0; i < 4; ++i) hilos.emplace_back([&] { ioc.run(); });
  for (auto& h : hilos) h.join();
  EXPECT_EQ(maximo, 1);
  EXPECT_EQ(total, 1600);
}

// Through Protegido the uncontended path takes the lock without awaiting the mutex.
Tarea<void> contar_protegido(Protegido<int>& p, std::atomic<int>& dentro, std::atomic<int>& maximo) {
  for (int i = 0; i < 200; ++i) {
    auto v = co_await p.bloquear();
    // The increment and the comparison run while `v` holds the lock, so `d` rising above 1 would
    // mean two holders at once.
    const int d = ++dentro;
    if (d > maximo) maximo = d;
    // The protected int is incremented through `v`, giving 8 × 200 = 1600 once all coroutines are
    // done.
    ++*v;
    --dentro;
  }
}

TEST(MutexAsync, ProtectedValueAcrossThreadsAndTryNeverOvertakes) {
  {
    asio::io_context ioc;
    Protegido<int> p(0);
    std::atomic<int> dentro = 0, maximo = 0;
    for (int i = 0; i < 8; ++i) asio::co_spawn(ioc, contar_protegido(p, dentro, maximo), asio::detached);
    std::vector<std::thread> hilos;
    for (int i = 0; i < 4; ++i) hilos.emplace_back([&] { ioc.run(); });
    for (auto& h : hilos) h.join();
    EXPECT_EQ(maximo, 1);
    int total = 0;
    // The final value is read through the lock as well, so it is read by the same path that wrote
    // it.
    asio::co_spawn(ioc, [&]() -> Tarea<void> { total = *co_await p.bloquear(); }, asio::detached);
    // run returned because the loop ran out of work; restart is needed before run will process the
    // new spawn.
    ioc.restart();
    ioc.run();
    EXPECT_EQ(total, 1600);
  }
  // Second part: two holders, the first keeping the lock for 40 ms and the second for 200 ms.
  asio::io_context ioc;
  MutexAsync m;
  std::vector<int> orden;
  asio::co_spawn(ioc, tomar_y_anotar(m, orden, 1, 40ms), asio::detached);
  asio::co_spawn(ioc, tomar_y_anotar(m, orden, 2, 200ms), asio::detached);
  // At 100 ms, 1 has released at about 40 ms and 2 is inside its 200 ms sleep, so {1, -1, 2} shows
  // the waiter was resumed as the new holder.
  ioc.run_for(100ms);  // 1 has released; the lock went straight to 2
  EXPECT_EQ(orden, (std::vector<int>{1, -1, 2}));
  // intentar must fail while 2 holds the lock: a try cannot get in ahead of the waiter it was
  // handed to.
  EXPECT_FALSE(m.intentar());
  // Runs until 2 wakes and releases.
  ioc.run();
  // With no holder and no waiter left, intentar takes the lock.
  EXPECT_TRUE(m.intentar());
}

// Worked numbers: the queue keeps 256 messages. `lector` subscribes after "descartado" and then
// 300 messages are published, so only 44 to 299 remain and it lost 300 - 256 = 44. `antes` also
// missed "descartado", so it lost 45.
TEST(ColaDifusion, SlowReaderLearnsHowManyItLost) {
  ColaDifusion cola(256);
  auto antes = cola.suscribir();
  cola.publicar("descartado");  // read by nobody but `antes`
  auto lector = cola.suscribir();
  for (int i = 0; i < 300; ++i) cola.publicar(std::to_string(i));
  auto r = cola.intentar(*lector);
  ASSERT_TRUE(r);
  // After an overflow, the first read reports the size of the gap as a perdidos record rather than
  // as a message.
  EXPECT_EQ(r->tipo, ColaDifusion::Recibido::Tipo::perdidos);
  EXPECT_EQ(r->perdidos, 44u);
  // After the gap, the messages that were kept come in publishing order.
  for (int i = 44; i < 300; ++i) {
    auto m = cola.intentar(*lector);
    ASSERT_TRUE(m && m->tipo == ColaDifusion::Recibido::Tipo::mensaje);
    EXPECT_EQ(*m->texto, std::to_string(i));
  }
  // Once the reader has caught up, intentar returns an empty result instead of waiting.
  EXPECT_FALSE(cola.intentar(*lector));
  EXPECT_EQ(cola.intentar(*antes)->perdidos, 45u);
}

// Awaits three messages in turn; recibir suspends while the reader has nothing new.
Tarea<void> leer_tres(ColaDifusion& cola, ColaDifusion::Lector& l, std::vector<std::string>& vistos) {
  for (int i = 0; i < 3; ++i) vistos.push_back(*(co_await cola.recibir(l)).texto);
}

// Awaits a single result and keeps only its kind.
Tarea<void> leer_uno(ColaDifusion& cola, ColaDifusion::Lector& l, ColaDifusion::Recibido::Tipo& tipo) {
  tipo = (co_await cola.recibir(l)).tipo;
}

TEST(ColaDifusion, WaitingReadersWakeOnPublishAndOnInterrupt) {
  asio::io_context ioc;
  ColaDifusion cola;
  auto a = cola.suscribir();
  auto b = cola.suscribir();
  std::vector<std::string> vistos;
  ColaDifusion::Recibido::Tipo fin_b{};
  asio::co_spawn(ioc, leer_tres(cola, *a, vistos), asio::detached);
  asio::co_spawn(ioc, leer_uno(cola, *b, fin_b), asio::detached);
  // This thread calls interrumpir and publicar from outside the loop. The 20 ms sleep lets both
  // readers suspend first, and since b is interrupted before anything is published, it ends
  // interrupted rather than with "x".
  std::thread publicador([&] {
    std::this_thread::sleep_for(20ms);
    cola.interrumpir(*b);
    for (const char* t : {"x", "y", "z"}) cola.publicar(t);
  });
  // run returns only when both coroutines have finished, which happens once the other thread has
  // published and interrupted.
  ioc.run();
  publicador.join();
  EXPECT_EQ(vistos, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(fin_b, ColaDifusion::Recibido::Tipo::interrumpida);
}

// Interrupting a reader that is not the last one waiting shifts the others in the wait list.
TEST(ColaDifusion, InterruptingAnyWaitingReaderKeepsTheOthersWaiting) {
  asio::io_context ioc;
  ColaDifusion cola;
  auto a = cola.suscribir();
  auto b = cola.suscribir();
  auto c = cola.suscribir();
  ColaDifusion::Recibido::Tipo fin_a{}, fin_b{}, fin_c{};
  asio::co_spawn(ioc, leer_uno(cola, *a, fin_a), asio::detached);
  asio::co_spawn(ioc, leer_uno(cola, *b, fin_b), asio::detached);
  asio::co_spawn(ioc, leer_uno(cola, *c, fin_c), asio::detached);
  // Running for 20 ms lets all three readers suspend, in the order a, b, c.
  ioc.run_for(20ms);  // all three wait
  // a is interrupted while b and c are still waiting behind it, and the message is published while
  // the loop is stopped. The run after restart delivers the wake-ups, and b and c must still get
  // "x".
  cola.interrumpir(*a);
  cola.publicar("x");
  ioc.restart();
  ioc.run();
  EXPECT_EQ(fin_a, ColaDifusion::Recibido::Tipo::interrumpida);
  EXPECT_EQ(fin_b, ColaDifusion::Recibido::Tipo::mensaje);
  EXPECT_EQ(fin_c, ColaDifusion::Recibido::Tipo::mensaje);
}

// Goes to the pool twice. The first callable records the thread it ran on; the second throws, and
// the exception comes back out of co_await inside this coroutine.
Tarea<void> usar_pool(std::thread::id& hilo_trabajo, bool& relanzada) {
  co_await en_pool([&hilo_trabajo] { hilo_trabajo = std::this_thread::get_id(); });
  try {
    co_await en_pool([] { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
    relanzada = true;
  }
}

TEST(Pool, RunsOffTheLoopAndRethrows) {
  asio::io_context ioc;
  std::thread::id hilo_trabajo;
  bool relanzada = false;
  asio::co_spawn(ioc, usar_pool(hilo_trabajo, relanzada), asio::detached);
  ioc.run();
  // The loop ran on the test thread, so a different id shows that the callable ran elsewhere.
  EXPECT_NE(hilo_trabajo, std::this_thread::get_id());
  EXPECT_TRUE(relanzada);
}

}  // namespace
}  // namespace marco
