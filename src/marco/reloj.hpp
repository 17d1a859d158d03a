// The loops' clock: the wall time and a sleep. The service runs every loop on the system's clock;
// tests give a loop a manual one and move its time by hand instead of waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "marco/tarea.hpp"

namespace marco {

class Reloj {
 public:
  using Duracion = std::chrono::steady_clock::duration;
  virtual ~Reloj() = default;
  // Whole seconds since the Unix epoch, UTC.
  virtual std::int64_t ahora() = 0;
  // Suspends the calling coroutine for `d` without holding a thread.
  virtual Tarea<void> dormir(Duracion d) = 0;
};

// The system's clock (marco::ahora_unix, a steady timer). Shared by every loop of the service.
std::shared_ptr<Reloj> reloj_del_sistema();

// Time moves only when avanzar() says: the Unix reading and every sleep alike. A sleeper wakes
// once the time reaches its deadline; sleepers due together wake in deadline order (arrival
// order on a tie), each on its own executor. Thread-safe: a test thread moves the time while the
// loop runs on a runtime; that runtime must not be torn down while the time is being moved.
class RelojManual : public Reloj {
 public:
  explicit RelojManual(std::int64_t inicio_unix = 1'700'000'000);

  std::int64_t ahora() override;
  Tarea<void> dormir(Duracion d) override;

  // Moves the time forward by `d` and wakes every sleeper now due.
  void avanzar(Duracion d);
  // How many coroutines sleep on this clock now.
  std::size_t durmientes();
  // Blocks the calling thread until at least `n` coroutines sleep on this clock, or `limite`
  // passes (real time). True when they do. A test calls it before avanzar(), so that the loop's
  // sleep has begun when the time moves past it.
  bool esperar_durmientes(std::size_t n, std::chrono::milliseconds limite = std::chrono::seconds(10));

 private:
  struct Durmiente;

  std::mutex m_;
  std::condition_variable cambio_;
  // State below is protected by m_.
  Duracion transcurrido_{};  // since the start
  std::int64_t inicio_;
  std::uint64_t turno_ = 0;  // arrival order, for sleepers with one deadline
  std::vector<Durmiente*> durmientes_;
};

}  // namespace marco
