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

}  // namespace

Tarea<void> en_pool(std::function<void()> trabajo) {
  std::exception_ptr fallo;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&trabajo, &fallo](auto manejador) {
        asio::post(pool(), [&trabajo, &fallo, r = Reanudacion(std::move(manejador))]() mutable {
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

}  // namespace marco
