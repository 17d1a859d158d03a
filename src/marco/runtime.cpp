#include "marco/runtime.hpp"

#include <sched.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace marco {

namespace asio = boost::asio;

namespace {
Runtime* g_actual = nullptr;
}

struct Runtime::Impl {
  explicit Impl(unsigned n) : hilos(n), ioc(static_cast<int>(n)) {}
  unsigned hilos;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> trabajo;
  std::vector<std::thread> threads;
};

unsigned cpus_disponibles() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned h = std::thread::hardware_concurrency();
  return h ? h : 1;
}

Runtime::Runtime(unsigned hilos) : impl_(std::make_unique<Impl>(hilos ? hilos : cpus_disponibles())) {
  g_actual = this;
}

Runtime::~Runtime() {
  detener();
  if (g_actual == this) g_actual = nullptr;
}

void Runtime::arrancar() {
  impl_->trabajo.emplace(impl_->ioc.get_executor());
  for (unsigned i = 0; i < impl_->hilos; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void Runtime::detener() {
  impl_->trabajo.reset();
  impl_->ioc.stop();
  esperar();
}

void Runtime::esperar() {
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
}

asio::io_context& Runtime::contexto() { return impl_->ioc; }
unsigned Runtime::hilos() const { return impl_->hilos; }

void lanzar(Tarea<void> tarea) {
  if (!g_actual) throw std::logic_error("lanzar: no runtime");
  asio::co_spawn(g_actual->contexto(), std::move(tarea), [](std::exception_ptr e) {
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
