// Fair asynchronous semaphore and mutex: waiters are admitted in arrival order, and a coroutine
// may hold a place across a suspension (an outgoing call, a sleep) without blocking a thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "marco/tarea.hpp"

namespace marco {

// Fair asynchronous semaphore: at most `capacidad` holders at once; the others wait without
// holding a thread and are admitted in arrival order.
class SemaforoAsync {
 public:
  // Holds one place until destroyed or moved from.
  class [[nodiscard]] Permiso {
   public:
    Permiso() = default;
    Permiso(Permiso&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permiso& operator=(Permiso&& o) noexcept {
      if (this != &o) {
        soltar();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permiso() { soltar(); }
    explicit operator bool() const { return s_ != nullptr; }
    void soltar() {
      if (s_) std::exchange(s_, nullptr)->devolver();
    }

   private:
    friend class SemaforoAsync;
    explicit Permiso(SemaforoAsync* s) : s_(s) {}
    SemaforoAsync* s_ = nullptr;
  };

  explicit SemaforoAsync(std::size_t capacidad);
  ~SemaforoAsync();
  SemaforoAsync(const SemaforoAsync&) = delete;
  SemaforoAsync& operator=(const SemaforoAsync&) = delete;

  Tarea<Permiso> adquirir();
  // A place at once when one is free, an empty permit otherwise. A place is free only when
  // nobody waits (a release hands its place straight to the oldest waiter), so this never
  // overtakes one.
  Permiso intentar();
  std::size_t libres();

 private:
  void devolver();

  struct Cola;
  std::mutex m_;
  // State below is protected by m_.
  std::size_t libres_;
  std::unique_ptr<Cola> cola_;  // waiters, oldest first
};

// Fair asynchronous mutex: the semaphore of one place. Waiters get the lock in arrival order,
// and a coroutine may hold it across a suspension (an outgoing call, a sleep) without blocking
// a thread.
class MutexAsync {
 public:
  // Holds the lock until destroyed or moved from.
  using Guardia = SemaforoAsync::Permiso;

  MutexAsync() = default;
  MutexAsync(const MutexAsync&) = delete;
  MutexAsync& operator=(const MutexAsync&) = delete;

  Tarea<Guardia> bloquear() { return s_.adquirir(); }
  // The lock at once when it is free (see SemaforoAsync::intentar).
  Guardia intentar() { return s_.intentar(); }

 private:
  SemaforoAsync s_{1};
};

// A value behind its own fair asynchronous mutex.
template <class T>
class Protegido {
 public:
  template <class... A>
  explicit Protegido(A&&... a) : valor_(std::forward<A>(a)...) {}

  class [[nodiscard]] Acceso {
   public:
    T& operator*() { return *valor_; }
    T* operator->() { return valor_; }

   private:
    friend class Protegido;
    Acceso(MutexAsync::Guardia g, T* v) : guardia_(std::move(g)), valor_(v) {}
    MutexAsync::Guardia guardia_;
    T* valor_;
  };

  // The value at once when the lock is free (see MutexAsync::intentar); a caller on a hot path
  // tries this first and awaits bloquear only when it fails, saving a coroutine frame.
  std::optional<Acceso> intentar() {
    if (MutexAsync::Guardia g = mutex_.intentar()) return Acceso(std::move(g), &valor_);
    return std::nullopt;
  }

  Tarea<Acceso> bloquear() {
    // Uncontended, the lock is taken here without the mutex's own coroutine frame.
    if (MutexAsync::Guardia g = mutex_.intentar()) co_return Acceso(std::move(g), &valor_);
    co_return Acceso(co_await mutex_.bloquear(), &valor_);
  }

 private:
  MutexAsync mutex_;
  T valor_;
};

}  // namespace marco
