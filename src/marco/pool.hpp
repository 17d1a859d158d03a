// The pool for blocking work (searches, processes): the awaiting coroutine holds no thread.
#pragma once

#include <functional>

#include "marco/tarea.hpp"

namespace marco {

// Runs `trabajo` on a thread of the blocking pool and resumes the caller when it ends.
// An exception thrown by `trabajo` is rethrown in the caller.
Tarea<void> en_pool(std::function<void()> trabajo);

}  // namespace marco
