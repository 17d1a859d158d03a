// The listening socket and the accept loop, with the caps on open connections; each accepted
// connection goes to preface detection (servidor_prefacio.cpp).
#include "marco/servidor.hpp"

#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <unordered_map>

#include "marco/consola.hpp"
#include "marco/servidor_prefacio.hpp"

namespace marco {

using namespace conexion;

std::size_t tope_conexiones(std::uint64_t limite_ficheros) {
  const std::uint64_t reserva = std::max<std::uint64_t>(256, limite_ficheros / 4);
  if (limite_ficheros <= reserva) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(limite_ficheros - reserva, std::uint64_t{1} << 30));
}

namespace conexion {

// Open connections per source address and in all. The accept loop takes a place for each new
// connection; the connection gives it back when it ends, on whatever thread that is.

class Plazas {
 public:
  Plazas(std::size_t por_direccion, std::size_t total) : por_direccion_(por_direccion), total_(total) {}

  // A place for a connection from `ip`; false when a cap is reached (the first time each cap is
  // reached, a console line says so).
  bool tomar(std::uint32_t ip) {
    std::string aviso;
    {
      std::lock_guard g(m_);
      if (abiertas_ >= total_) {
        if (!avisado_total_) {
          avisado_total_ = true;
          aviso = "[unificado] tope de " + std::to_string(total_) +
                  " conexiones abiertas alcanzado; las demás se cierran al aceptarlas";
        }
      } else if (auto& n = por_ip_[ip]; n >= por_direccion_) {
        if (!avisado_direccion_) {
          avisado_direccion_ = true;
          aviso = "[unificado] tope de " + std::to_string(por_direccion_) +
                  " conexiones por dirección alcanzado (" + Cliente{ip, 0}.ip() +
                  "); las demás se cierran al aceptarlas";
        }
      } else {
        ++n;
        ++abiertas_;
        return true;
      }
    }
    if (!aviso.empty()) linea_error(aviso);
    return false;
  }

  void soltar(std::uint32_t ip) {
    std::lock_guard g(m_);
    --abiertas_;
    auto it = por_ip_.find(ip);
    if (it != por_ip_.end() && --it->second == 0) por_ip_.erase(it);
  }

 private:
  const std::size_t por_direccion_;
  const std::size_t total_;
  std::mutex m_;
  // State below is protected by m_.
  std::unordered_map<std::uint32_t, std::size_t> por_ip_;
  std::size_t abiertas_ = 0;
  bool avisado_direccion_ = false;
  bool avisado_total_ = false;
};

Plaza::~Plaza() {
  if (plazas_) plazas_->soltar(ip_);
}

}  // namespace conexion

struct Servidor::Impl {
  Impl(Runtime& r, std::shared_ptr<const Aplicacion> a, LimitesConexion l)
      : runtime(r), app(std::move(a)), limites(l), aceptor(r.contexto()) {
    if (limites.total == 0) {
      rlimit f{};
      const std::uint64_t ficheros = ::getrlimit(RLIMIT_NOFILE, &f) != 0 ? 1024
                                     : f.rlim_cur == RLIM_INFINITY         ? std::uint64_t{1} << 30
                                                                            : f.rlim_cur;
      limites.total = tope_conexiones(ficheros);
    }
    plazas = std::make_shared<Plazas>(limites.por_direccion, limites.total);
  }
  Runtime& runtime;
  std::shared_ptr<const Aplicacion> app;
  LimitesConexion limites;
  std::shared_ptr<Plazas> plazas;
  tcp::acceptor aceptor;
};

Servidor::Servidor(Runtime& runtime, std::shared_ptr<const Aplicacion> app, LimitesConexion limites)
    : impl_(std::make_unique<Impl>(runtime, std::move(app), limites)) {}

Servidor::~Servidor() = default;

Resultado<std::uint16_t> Servidor::abrir(std::uint16_t puerto) {
  beast::error_code ec;
  auto& a = impl_->aceptor;
  const tcp::endpoint ep(asio::ip::address_v4::any(), puerto);
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fallo{ec.message()};
  return a.local_endpoint().port();
}

namespace {

// Connections over a cap are accepted and closed at once, so the listen backlog never fills
// and clients within their caps are always let in.
Tarea<void> aceptar(tcp::acceptor& aceptor, Runtime& runtime, std::shared_ptr<const Aplicacion> app,
                    std::shared_ptr<Plazas> plazas, const LimitesConexion& limites) {
  asio::io_context& ioc = runtime.contexto();
  for (;;) {
    // The connection lives on one loop, run by one thread: its coroutines need no strand.
    auto [ec, socket] = co_await aceptor.async_accept(runtime.siguiente(), kTuplaAwaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      spdlog::error("accept: {}", ec.message());
      // Out of descriptors and the like: give the process a moment instead of spinning.
      asio::steady_timer pausa(ioc, std::chrono::milliseconds(50));
      co_await pausa.async_wait(kTuplaAwaitable);
      continue;
    }
    const std::uint32_t ip = cliente_de(socket).ipv4;
    if (!plazas->tomar(ip)) {
      beast::error_code e;
      socket.close(e);
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, atender_socket(std::move(socket), Plaza(plazas, ip), app, limites), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        spdlog::error("connection: {}", x.what());
      } catch (...) {
        spdlog::error("connection: failed");
      }
    });
  }
}

}  // namespace

void Servidor::servir() {
  asio::co_spawn(impl_->runtime.contexto(),
                 aceptar(impl_->aceptor, impl_->runtime, impl_->app, impl_->plazas, impl_->limites),
                 asio::detached);
}

}  // namespace marco
