#include "minero/turnos.hpp"

namespace minero {

Turnos::Turnos(unsigned n) : libres_(n) {}

marco::Tarea<Turnos::Turno> Turnos::esperar() {
  auto primero = co_await fila_.bloquear();
  for (;;) {
    // Free unless every slot is taken; then held until one comes back.
    auto l = co_await lleno_.bloquear();
    std::lock_guard g(m_);
    if (libres_ == 0) {  // keep lleno_ marked and wait for the next slot to come back
      guardia_lleno_ = std::move(l);
      continue;
    }
    if (--libres_ == 0) guardia_lleno_ = std::move(l);
    co_return Turno(this);
  }
}

unsigned Turnos::libres() {
  std::lock_guard g(m_);
  return libres_;
}

void Turnos::devolver() {
  marco::MutexAsync::Guardia lleno;
  {
    std::lock_guard g(m_);
    ++libres_;
    lleno = std::move(guardia_lleno_);
  }
  // Released outside m_: the oldest waiter resumes on its own executor.
}

}  // namespace minero
