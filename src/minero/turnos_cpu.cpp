#include "minero/turnos_cpu.hpp"

namespace minero {

TurnosCpu::TurnosCpu(unsigned n) : libres_(n) {}

void TurnosCpu::tomar() {
  std::unique_lock l(m_);
  if (libres_ > 0 && cola_.empty()) {
    --libres_;
    return;
  }
  Espera e;
  cola_.push_back(&e);
  e.cv.wait(l, [&e] { return e.dada; });
}

void TurnosCpu::devolver() {
  std::lock_guard l(m_);
  if (cola_.empty()) {
    ++libres_;
    return;
  }
  // The turn passes straight to the oldest waiter. Notified under m_: the waiter cannot
  // return, and its Espera cannot go, before this unlocks.
  Espera* e = cola_.front();
  cola_.pop_front();
  e->dada = true;
  e->cv.notify_one();
}

unsigned TurnosCpu::libres() {
  std::lock_guard l(m_);
  return libres_;
}

std::size_t TurnosCpu::esperando() {
  std::lock_guard l(m_);
  return cola_.size();
}

}  // namespace minero
