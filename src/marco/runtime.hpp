// The multi-threaded runtime: one thread per available CPU, each running its own event loop.
// A connection lives on one loop for its whole life, so its coroutines never need a strand;
// background tasks run on the first loop; any loop may resume a coroutine of another.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "marco/tarea.hpp"

namespace boost::asio {
class io_context;
}

namespace marco {

class Runtime {
 public:
  // hilos = 0: one thread per CPU this process may run on.
  explicit Runtime(unsigned hilos = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the threads; the loop keeps running while there is no work.
  void arrancar();
  // Stops the loop and joins the threads.
  void detener();
  // Blocks until the loop stops.
  void esperar();

  // The first loop: background tasks.
  boost::asio::io_context& contexto();
  // The loops in turn: where each new connection lives.
  boost::asio::io_context& siguiente();
  unsigned hilos() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Number of CPUs in this process's affinity mask; nothing when it cannot be read.
std::optional<unsigned> cpus_de_afinidad();
// The same, or the machine's count when the mask cannot be read; at least 1.
unsigned cpus_disponibles();

// Raises this process's open-file soft limit to its hard limit (connections, stores, outgoing
// calls and ZeroMQ all take descriptors). Gives the soft limit in force afterwards.
std::uint64_t elevar_limite_ficheros();

// Starts `tarea` as a background task on the runtime's first loop; it is never awaited. An
// exception escaping it is logged, never propagated.
void lanzar(Runtime& runtime, Tarea<void> tarea);

}  // namespace marco
