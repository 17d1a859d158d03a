// Turns on the CPU for the threads of one search: at most `n` of them hash at once, the others
// sleep and get their turn in arrival order. With as many turns as CPUs, the run queues hold
// one thread of the search per core however many threads it asked for, which keeps the
// scheduler's latency for the request threads low.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace minero {

class TurnosCpu {
 public:
  explicit TurnosCpu(unsigned n);
  TurnosCpu(const TurnosCpu&) = delete;
  TurnosCpu& operator=(const TurnosCpu&) = delete;

  // Blocks until a turn is free and it is this caller's.
  void tomar();
  void devolver();
  unsigned libres();
  std::size_t esperando();

 private:
  struct Espera {
    bool dada = false;
    std::condition_variable cv;
  };
  std::mutex m_;
  // State below is protected by m_.
  unsigned libres_;
  std::deque<Espera*> cola_;  // oldest first
};

// Holds one turn for as long as it lives; nothing when built without a pool.
class TurnoCpu {
 public:
  explicit TurnoCpu(TurnosCpu* f) : f_(f) {
    if (f_) f_->tomar();
  }
  ~TurnoCpu() {
    if (f_) f_->devolver();
  }
  TurnoCpu(const TurnoCpu&) = delete;
  TurnoCpu& operator=(const TurnoCpu&) = delete;

 private:
  TurnosCpu* f_;
};

}  // namespace minero
