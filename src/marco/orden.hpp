// Outside programs run as separate arguments, without a shell, on the blocking pool.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "marco/resultado.hpp"
#include "marco/tarea.hpp"

namespace marco {

// Runs argv[0] (looked up in PATH) with argv[1..] passed verbatim: no shell, so no argument
// is ever split, expanded or interpreted. The child gets the service's environment, its
// standard streams on /dev/null, default signal handling and no other inherited descriptor.
// Gives the exit status (128 + signal number when a signal ended it), or a refusal when the
// program could not be started or did not end within `limite` (it is then killed and reaped).
Tarea<Resultado<int>> ejecutar(std::vector<std::string> argv, std::chrono::milliseconds limite);

// The same, blocking the calling thread: for the blocking pool.
Resultado<int> ejecutar_bloqueando(const std::vector<std::string>& argv, std::chrono::milliseconds limite);

}  // namespace marco
