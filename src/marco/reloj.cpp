#include "marco/reloj.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "marco/tiempo.hpp"

namespace marco {

namespace asio = boost::asio;

namespace {

class RelojSistema final : public Reloj {
 public:
  std::int64_t ahora() override { return ahora_unix(); }
  Tarea<void> dormir(Duracion d) override { return marco::dormir(d); }
};

}  // namespace

std::shared_ptr<Reloj> reloj_del_sistema() {
  static const std::shared_ptr<Reloj> r = std::make_shared<RelojSistema>();
  return r;
}

struct RelojManual::Durmiente {
  Duracion plazo{};
  std::uint64_t turno = 0;
  asio::any_io_executor ejecutor;
  asio::steady_timer* timer = nullptr;
};

RelojManual::RelojManual(std::int64_t inicio_unix) : inicio_(inicio_unix) {}

std::int64_t RelojManual::ahora() {
  std::lock_guard l(m_);
  return inicio_ + std::chrono::duration_cast<std::chrono::seconds>(transcurrido_).count();
}

Tarea<void> RelojManual::dormir(Duracion d) {
  auto ejecutor = co_await asio::this_coro::executor;
  // Expires only when avanzar() says: its wake-up sets the expiry to the past on the timer's
  // own executor, which also covers a wake-up posted before the wait begins.
  asio::steady_timer timer(ejecutor, asio::steady_timer::time_point::max());
  Durmiente yo;
  yo.ejecutor = ejecutor;
  yo.timer = &timer;
  {
    std::lock_guard l(m_);
    if (d <= Duracion::zero()) co_return;
    yo.plazo = transcurrido_ + d;
    yo.turno = turno_++;
    durmientes_.push_back(&yo);
  }
  cambio_.notify_all();
  // A coroutine destroyed while asleep (its runtime torn down) leaves the list.
  struct Baja {
    RelojManual& r;
    Durmiente* d;
    ~Baja() {
      std::lock_guard l(r.m_);
      std::erase(r.durmientes_, d);
    }
  } baja{*this, &yo};
  for (;;) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (timer.expiry() != asio::steady_timer::time_point::max()) break;  // woken by avanzar()
    (void)ec;
  }
}

void RelojManual::avanzar(Duracion d) {
  std::lock_guard l(m_);
  transcurrido_ += d;
  std::vector<Durmiente*> vencidos;
  for (Durmiente* x : durmientes_)
    if (x->plazo <= transcurrido_) vencidos.push_back(x);
  std::erase_if(durmientes_, [&](Durmiente* x) { return x->plazo <= transcurrido_; });
  std::sort(vencidos.begin(), vencidos.end(), [](const Durmiente* a, const Durmiente* b) {
    return a->plazo != b->plazo ? a->plazo < b->plazo : a->turno < b->turno;
  });
  // Posted in deadline order: one executor runs them in that order. The sleeper stays
  // suspended (and its timer alive) until the posted wake-up runs.
  for (Durmiente* x : vencidos)
    asio::post(x->ejecutor, [t = x->timer] { t->expires_at(asio::steady_timer::time_point::min()); });
}

std::size_t RelojManual::durmientes() {
  std::lock_guard l(m_);
  return durmientes_.size();
}

bool RelojManual::esperar_durmientes(std::size_t n, std::chrono::milliseconds limite) {
  std::unique_lock l(m_);
  return cambio_.wait_for(l, limite, [&] { return durmientes_.size() >= n; });
}

}  // namespace marco
