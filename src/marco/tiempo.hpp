// Clocks and sleeps. Only loops and handlers read clocks; operations take `ahora` as a parameter.
#pragma once

#include <chrono>
#include <cstdint>

#include "marco/tarea.hpp"

namespace marco {

// Whole seconds since the Unix epoch, UTC.
std::int64_t ahora_unix();

// Suspends the calling coroutine without holding a thread.
Tarea<void> dormir(std::chrono::steady_clock::duration duracion);

}  // namespace marco
