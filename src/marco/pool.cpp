#include "marco/pool.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "marco/reanudacion.hpp"

namespace marco {

namespace asio = boost::asio;

namespace {

// Made on first use, so a service that never blocks starts no extra threads.
asio::thread_pool& pool() {
  static asio::thread_pool p(32);
  return p;
}

// Large bodies are read one at a time on a thread of their own: they queue behind each other,
// never in front of light requests, and their memory comes from one allocator arena whose pages
// stay warm (spread over the pool's threads, each request paid for fresh pages: 1.6x the CPU).
asio::thread_pool& cuerpos() {
  static asio::thread_pool p(1);
  return p;
}

Tarea<void> correr_en(asio::thread_pool& hilos, std::function<void()> trabajo) {
  std::exception_ptr fallo;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&hilos, &trabajo, &fallo](auto manejador) {
        asio::post(hilos, [&trabajo, &fallo, r = Reanudacion(std::move(manejador))]() mutable {
          try {
            trabajo();
          } catch (...) {
            fallo = std::current_exception();
          }
          std::move(r)();  // back on the caller's executor
        });
      },
      asio::use_awaitable);
  if (fallo) std::rethrow_exception(fallo);
}

}  // namespace

Tarea<void> en_pool(std::function<void()> trabajo) { return correr_en(pool(), std::move(trabajo)); }

Tarea<void> en_hilo_de_cuerpos(std::function<void()> trabajo) { return correr_en(cuerpos(), std::move(trabajo)); }

}  // namespace marco
