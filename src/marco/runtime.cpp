/*
 * Runs one asio io_context per thread. The constructor creates the loops. arrancar gives each loop
 * a work guard and its own thread, so run() does not return while idle. detener drops the guards,
 * stops every loop and joins the threads. siguiente deals the loops out in turn, while contexto
 * always gives the first. The free functions size the thread count from the affinity mask, raise
 * the descriptor soft limit and spawn background coroutines whose exceptions end in a log line.
 */
#include "marco/runtime.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace marco {

namespace asio = boost::asio;

struct Runtime::Impl {
  explicit Impl(unsigned n) : hilos(n) {
    // Each loop is run by exactly one thread (hint 1: no cross-thread wake-ups inside a loop);
    // other threads may still post to it.
    for (unsigned i = 0; i < n; ++i) bucles.push_back(std::make_unique<asio::io_context>(1));
  }
  unsigned hilos;
  std::vector<std::unique_ptr<asio::io_context>> bucles;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> trabajo;
  std::vector<std::thread> threads;
  std::atomic<unsigned> turno{0};
};

std::optional<unsigned> cpus_de_afinidad() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::nullopt;
}

unsigned cpus_disponibles() {
  if (auto n = cpus_de_afinidad()) return *n;
  const unsigned h = std::thread::hardware_concurrency();
  return h ? h : 1;
}

// Zero asks for cpus_disponibles, which is at least 1; with any count above zero, bucles is
// non-empty, so front() and the modulo in siguiente are defined.
Runtime::Runtime(unsigned hilos) : impl_(std::make_unique<Impl>(hilos ? hilos : cpus_disponibles())) {}

Runtime::~Runtime() { detener(); }

void Runtime::arrancar() {
  for (auto& b : impl_->bucles) {
    impl_->trabajo.push_back(asio::make_work_guard(*b));
    impl_->threads.emplace_back([b = b.get()] { b->run(); });
  }
}

void Runtime::detener() {
  // The guards are dropped first so that an idle loop can return by itself; stop then ends the
  // loops that still hold handlers, and esperar joins their threads.
  impl_->trabajo.clear();
  for (auto& b : impl_->bucles) b->stop();
  esperar();
}

void Runtime::esperar() {
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
}

asio::io_context& Runtime::contexto() { return *impl_->bucles.front(); }

asio::io_context& Runtime::siguiente() {
  // Relaxed order is enough because the counter only spreads load and guards no other data; with 3
  // loops, counter values 0 to 5 pick loops 0, 1, 2, 0, 1, 2.
  return *impl_->bucles[impl_->turno.fetch_add(1, std::memory_order_relaxed) % impl_->bucles.size()];
}
unsigned Runtime::hilos() const { return impl_->hilos; }

std::uint64_t elevar_limite_ficheros() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
  if (l.rlim_cur != l.rlim_max) {
    rlimit nuevo = l;
    nuevo.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &nuevo) == 0) l = nuevo;
  }
  return l.rlim_cur;
}

void lanzar(Runtime& runtime, Tarea<void> tarea) {
  asio::co_spawn(runtime.contexto(), std::move(tarea), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      spdlog::error("background task ended: {}", ex.what());
    } catch (...) {
      spdlog::error("background task ended");
    }
  });
}

}  // namespace marco
