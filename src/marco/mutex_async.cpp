#include "marco/mutex_async.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "marco/reanudacion.hpp"

namespace marco {

namespace asio = boost::asio;

struct SemaforoAsync::Cola {
  std::deque<Reanudacion> esperas;
};

SemaforoAsync::SemaforoAsync(std::size_t capacidad) : libres_(capacidad), cola_(std::make_unique<Cola>()) {}
SemaforoAsync::~SemaforoAsync() = default;

Tarea<SemaforoAsync::Permiso> SemaforoAsync::adquirir() {
  {
    std::lock_guard g(m_);
    if (libres_ > 0) {
      --libres_;
      co_return Permiso(this);
    }
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto manejador) {
        std::unique_lock g(m_);
        if (libres_ > 0) {  // given back between the check above and this suspension
          --libres_;
          g.unlock();
          Reanudacion(std::move(manejador))();
          return;
        }
        cola_->esperas.emplace_back(std::move(manejador));
      },
      asio::use_awaitable);
  co_return Permiso(this);
}

SemaforoAsync::Permiso SemaforoAsync::intentar() {
  std::lock_guard g(m_);
  if (libres_ == 0) return {};
  --libres_;
  return Permiso(this);
}

std::size_t SemaforoAsync::libres() {
  std::lock_guard g(m_);
  return libres_;
}

void SemaforoAsync::devolver() {
  std::unique_lock g(m_);
  if (cola_->esperas.empty()) {
    ++libres_;
    return;
  }
  // The place passes straight to the oldest waiter: a newcomer cannot overtake it.
  auto siguiente = std::move(cola_->esperas.front());
  cola_->esperas.pop_front();
  g.unlock();
  std::move(siguiente)();  // resumes the waiter on its own executor
}

}  // namespace marco
