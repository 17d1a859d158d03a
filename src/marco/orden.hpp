// Outside programs run as separate arguments, without a shell, on the blocking pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marco/resultado.hpp"
#include "marco/tarea.hpp"

namespace marco {

// Everything a child's environment holds: the standard program folders and the C locale.
// Nothing of the service's own environment (its secrets among it) reaches a program it runs.
inline constexpr const char* kEntornoHijo[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};

// The absolute path of program `nombre` in the first folder of `camino` (a PATH value; the
// folders of kEntornoHijo when empty) that holds it, counting only absolute folders, and files,
// that nobody but root or this process's user can change: owned by one of them and writable by
// neither group nor others. Relative entries, shared writable folders (a stray "." or /tmp)
// and files planted by another user are skipped. Nothing when no folder qualifies.
std::optional<std::string> buscar_programa(std::string_view nombre, std::string_view camino);

// Runs the program at the absolute path argv[0] with argv[1..] passed verbatim: no shell and no
// PATH search, so no argument is ever split, expanded or interpreted. The child gets the
// environment kEntornoHijo, its standard streams on /dev/null, default signal handling and no
// other inherited descriptor. Gives the exit status (128 + signal number when a signal ended
// it), or a refusal when the program could not be started or did not end within `limite` (it
// is then killed and reaped).
Tarea<Resultado<int>> ejecutar(std::vector<std::string> argv, std::chrono::milliseconds limite);

// The same, blocking the calling thread: for the blocking pool.
Resultado<int> ejecutar_bloqueando(const std::vector<std::string>& argv, std::chrono::milliseconds limite);

}  // namespace marco
