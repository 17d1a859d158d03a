#include "marco/mutex_async.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "marco/reanudacion.hpp"

namespace marco {

namespace asio = boost::asio;

struct MutexAsync::Cola {
  std::deque<Reanudacion> esperas;
};

MutexAsync::MutexAsync() : cola_(std::make_unique<Cola>()) {}
MutexAsync::~MutexAsync() = default;

Tarea<MutexAsync::Guardia> MutexAsync::bloquear() {
  {
    std::lock_guard g(m_);
    if (!tomado_) {
      tomado_ = true;
      co_return Guardia(this);
    }
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto manejador) {
        std::unique_lock g(m_);
        if (!tomado_) {  // released between the check above and this suspension
          tomado_ = true;
          g.unlock();
          Reanudacion(std::move(manejador))();
          return;
        }
        cola_->esperas.emplace_back(std::move(manejador));
      },
      asio::use_awaitable);
  co_return Guardia(this);
}

MutexAsync::Guardia MutexAsync::intentar() {
  std::lock_guard g(m_);
  if (tomado_) return {};
  tomado_ = true;
  return Guardia(this);
}

void MutexAsync::liberar() {
  std::unique_lock g(m_);
  if (cola_->esperas.empty()) {
    tomado_ = false;
    return;
  }
  // The lock passes straight to the oldest waiter: a newcomer cannot overtake it.
  auto siguiente = std::move(cola_->esperas.front());
  cola_->esperas.pop_front();
  g.unlock();
  std::move(siguiente)();  // resumes the waiter on its own executor
}

}  // namespace marco
