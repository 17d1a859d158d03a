// Fair asynchronous mutex: waiters get the lock in arrival order, and a coroutine may hold it
// across a suspension (an outgoing call, a sleep) without blocking a thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "marco/tarea.hpp"

namespace marco {

class MutexAsync {
 public:
  // Holds the lock until destroyed or moved from.
  class [[nodiscard]] Guardia {
   public:
    Guardia() = default;
    Guardia(Guardia&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guardia& operator=(Guardia&& o) noexcept {
      if (this != &o) {
        soltar();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guardia() { soltar(); }
    explicit operator bool() const { return m_ != nullptr; }
    void soltar() {
      if (m_) std::exchange(m_, nullptr)->liberar();
    }

   private:
    friend class MutexAsync;
    explicit Guardia(MutexAsync* m) : m_(m) {}
    MutexAsync* m_ = nullptr;
  };

  MutexAsync();
  ~MutexAsync();
  MutexAsync(const MutexAsync&) = delete;
  MutexAsync& operator=(const MutexAsync&) = delete;

  Tarea<Guardia> bloquear();
  // The lock at once when it is free, an empty guard otherwise. Free means nobody waits either
  // (a release hands the lock straight to the oldest waiter), so this never overtakes one.
  Guardia intentar();

 private:
  void liberar();

  struct Cola;
  std::mutex m_;
  // State below is protected by m_.
  bool tomado_ = false;
  std::unique_ptr<Cola> cola_;  // waiters, oldest first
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
