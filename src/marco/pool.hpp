// The pool for blocking work (searches, processes): the awaiting coroutine holds no thread.
#pragma once

#include <cstddef>
#include <functional>

#include "marco/tarea.hpp"

namespace marco {

// Runs `trabajo` on a thread of the blocking pool and resumes the caller when it ends.
// An exception thrown by `trabajo` is rethrown in the caller.
Tarea<void> en_pool(std::function<void()> trabajo);

// Runs `trabajo` on the one thread kept for large bodies (in arrival order) and resumes the
// caller when it ends; an exception is rethrown in the caller.
Tarea<void> en_hilo_de_cuerpos(std::function<void()> trabajo);

// Work in proportion to an outside body of this size or more runs on the thread for large
// bodies: a loop thread, and every request queued on it, then never waits for one large body's
// reading or merging (a 2 MiB batch costs tens of milliseconds). Smaller bodies stay on the loop,
// where the hop would cost more than the work.
inline constexpr std::size_t kCuerpoGrande = 128 * 1024;

// Runs `trabajo` at once when `bytes` is below kCuerpoGrande, on the thread for large bodies
// otherwise.
template <class F>
Tarea<void> segun_tamano(std::size_t bytes, F trabajo) {
  if (bytes < kCuerpoGrande) {
    trabajo();
    co_return;
  }
  co_await en_hilo_de_cuerpos(std::move(trabajo));
}

}  // namespace marco
