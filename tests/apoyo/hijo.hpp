// The test binary itself as a child process, running one named routine instead of the tests:
// for tests that kill a process at a moment of its own work (a save on a manual clock, say) and
// then look at what it left. A routine is registered once, beside the test that starts it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apoyo/proceso.hpp"

namespace apoyo {

// A routine: its arguments; its exit status.
using Rutina = int (*)(const std::vector<std::string>& argumentos);

struct RegistroHijo {
  RegistroHijo(const char* nombre, Rutina rutina);
};

// APOYO_HIJO(nombre) { ... return 0; } defines and registers a routine taking `argumentos`.
#define APOYO_HIJO(nombre)                                                         \
  int apoyo_hijo_##nombre(const std::vector<std::string>& argumentos);             \
  const ::apoyo::RegistroHijo apoyo_registro_##nombre(#nombre, apoyo_hijo_##nombre); \
  int apoyo_hijo_##nombre(const std::vector<std::string>& argumentos)

// Starts the test binary running routine `nombre` with `argumentos` (standard output and error
// captured, killed when the object goes).
std::unique_ptr<Proceso> hijo(const std::string& nombre, const std::vector<std::string>& argumentos);

// The binary's entry: "--hijo NOMBRE ARG..." runs that routine; anything else runs the tests.
int principal(int argc, char** argv);

}  // namespace apoyo
