/*
 * Implements the broadcast ring. publicar stores each text as a shared immutable string in slot
 * siguiente_ modulo capacidad_ and advances the sequence, overwriting the oldest slot, while each
 * Lector keeps its own sequence number that tomar checks against the window of messages still
 * held. A reader with nothing to read parks its completion handler in esperas_. publicar and
 * cerrar wake every parked handler, interrumpir wakes only that reader's, and each woken recibir
 * loops back to tomar. Handlers are run only after m_ is released.
 */
#include "marco/difusion.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "marco/reanudacion.hpp"

namespace marco {

namespace asio = boost::asio;

struct ColaDifusion::Esperas {
  struct Espera {
    Lector* lector;
    Reanudacion manejador;
  };
  std::vector<Espera> lista;
};

namespace {

void completar(Reanudacion&& r) { std::move(r)(); }

}  // namespace

ColaDifusion::ColaDifusion(std::size_t capacidad)
    : capacidad_(capacidad), anillo_(capacidad), esperas_(std::make_unique<Esperas>()) {}

ColaDifusion::~ColaDifusion() = default;

void ColaDifusion::publicar(std::string texto) {
  auto mensaje = std::make_shared<const std::string>(std::move(texto));
  std::vector<Esperas::Espera> despertar;
  {
    std::lock_guard g(m_);
    if (cerrada_) return;
    // With capacity 256, message 300 goes to slot 44 and replaces message 44.
    anillo_[siguiente_ % capacidad_] = std::move(mensaje);
    ++siguiente_;
    // Every waiter is woken, whatever its position. Each one re-checks in tomar, and the handlers
    // run after the lock is released.
    despertar.swap(esperas_->lista);
  }
  for (auto& e : despertar) completar(std::move(e.manejador));
}

std::unique_ptr<ColaDifusion::Lector> ColaDifusion::suscribir() {
  std::lock_guard g(m_);
  return std::unique_ptr<Lector>(new Lector(siguiente_));
}

void ColaDifusion::interrumpir(Lector& lector) {
  std::vector<Esperas::Espera> despertar;
  {
    std::lock_guard g(m_);
    // The flag is set under m_, so a recibir that has not parked yet sees it in its own check and
    // completes at once.
    lector.interrumpir_ = true;
    auto& lista = esperas_->lista;
    for (auto it = lista.begin(); it != lista.end();) {
      if (it->lector == &lector) {
        despertar.push_back(std::move(*it));
        it = lista.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : despertar) completar(std::move(e.manejador));
}

void ColaDifusion::cerrar() {
  std::vector<Esperas::Espera> despertar;
  {
    std::lock_guard g(m_);
    cerrada_ = true;
    despertar.swap(esperas_->lista);
  }
  for (auto& e : despertar) completar(std::move(e.manejador));
}

std::optional<ColaDifusion::Recibido> ColaDifusion::tomar(Lector& l) {
  if (l.interrumpir_) return Recibido{Recibido::Tipo::interrumpida, nullptr, 0};
  if (l.pos_ < siguiente_) {
    // The oldest held message is siguiente_ 300 minus capacity 256, which is 44. A reader at 10
    // gets perdidos 34 and jumps to 44, and its next call returns message 44.
    const std::uint64_t mas_antiguo = siguiente_ > capacidad_ ? siguiente_ - capacidad_ : 0;
    if (l.pos_ < mas_antiguo) {
      const std::uint64_t perdidos = mas_antiguo - l.pos_;
      l.pos_ = mas_antiguo;
      return Recibido{Recibido::Tipo::perdidos, nullptr, perdidos};
    }
    auto texto = anillo_[l.pos_ % capacidad_];
    ++l.pos_;
    return Recibido{Recibido::Tipo::mensaje, std::move(texto), 0};
  }
  // A closed queue reports cerrada only after the reader has taken every held message.
  if (cerrada_) return Recibido{Recibido::Tipo::cerrada, nullptr, 0};
  return std::nullopt;
}

std::optional<ColaDifusion::Recibido> ColaDifusion::intentar(Lector& l) {
  std::lock_guard g(m_);
  return tomar(l);
}

Tarea<ColaDifusion::Recibido> ColaDifusion::recibir(Lector& l) {
  for (;;) {
    if (auto r = intentar(l)) co_return std::move(*r);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &l](auto manejador) {
          std::unique_lock g(m_);
          // This is re-checked under m_ because a publish, close or interrupt after intentar
          // released the lock would otherwise be missed, and the wait would never end.
          if (l.interrumpir_ || l.pos_ < siguiente_ || cerrada_) {
            g.unlock();
            Reanudacion(std::move(manejador))();
            return;
          }
          // The stored Lector pointer is how interrumpir finds this reader's wait.
          esperas_->lista.push_back({&l, Reanudacion(std::move(manejador))});
        },
        asio::use_awaitable);
  }
}

}  // namespace marco
