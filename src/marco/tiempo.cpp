/*
 * Reads the wall clock as whole Unix seconds, and suspends a coroutine on a steady timer built on
 * the coroutine's own executor, so callers pass no executor.
 */
#include "marco/tiempo.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>

namespace marco {

namespace asio = boost::asio;

std::int64_t ahora_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Tarea<void> dormir(std::chrono::steady_clock::duration duracion) {
  // The timer lives in the coroutine frame, so it stays alive across the suspended wait below.
  asio::steady_timer t(co_await asio::this_coro::executor, duracion);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace marco
