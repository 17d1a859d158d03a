// Fair asynchronous mutex: waiters get the lock in arrival order, and a coroutine may hold it
// across a suspension (an outgoing call, a sleep) without blocking a thread.
#pragma once

#include <memory>
#include <mutex>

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

  Tarea<Acceso> bloquear() { co_return Acceso(co_await mutex_.bloquear(), &valor_); }

 private:
  MutexAsync mutex_;
  T valor_;
};

}  // namespace marco
