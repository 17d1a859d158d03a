// Bounded admission in arrival order: at most `n` holders at once, the others wait without
// holding a thread and are admitted oldest first.
#pragma once

#include <mutex>
#include <utility>

#include "marco/mutex_async.hpp"
#include "marco/tarea.hpp"

namespace minero {

class Turnos {
 public:
  explicit Turnos(unsigned n);
  Turnos(const Turnos&) = delete;
  Turnos& operator=(const Turnos&) = delete;

  // A slot, given back when destroyed.
  class [[nodiscard]] Turno {
   public:
    Turno() = default;
    Turno(Turno&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
    Turno& operator=(Turno&& o) noexcept {
      if (this != &o) {
        soltar();
        t_ = std::exchange(o.t_, nullptr);
      }
      return *this;
    }
    ~Turno() { soltar(); }
    void soltar() {
      if (t_) std::exchange(t_, nullptr)->devolver();
    }

   private:
    friend class Turnos;
    explicit Turno(Turnos* t) : t_(t) {}
    Turnos* t_ = nullptr;
  };

  marco::Tarea<Turno> esperar();
  unsigned libres();

 private:
  void devolver();

  // Lock order: fila_, then lleno_, then m_. Only the holder of fila_ (the oldest waiter)
  // ever waits for lleno_, so slots go out in arrival order.
  marco::MutexAsync fila_;
  // Held through guardia_lleno_ exactly while no slot is free; its release wakes the oldest waiter.
  marco::MutexAsync lleno_;
  std::mutex m_;
  // State below is protected by m_.
  unsigned libres_;
  marco::MutexAsync::Guardia guardia_lleno_;
};

}  // namespace minero
