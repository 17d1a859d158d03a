// Frame-internal: the accepted connection (its stream, its place among the open connections, its
// input buffer) and the watchdog that closes it when a deadline passes.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "marco/servidor_comun.hpp"
#include "marco/tarea.hpp"

namespace marco::conexion {

inline constexpr std::size_t kEntradaMaxima = 32 * 1024;  // bytes read and not yet parsed

template <class Socket>
Cliente cliente_de(const Socket& s) {
  beast::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  Cliente c;
  if (!ec && ep.address().is_v4()) {
    c.ipv4 = ep.address().to_v4().to_uint();
    c.puerto = ep.port();
  }
  return c;
}

void cerrar_flujo(tcp::socket& s);
void cerrar_flujo(Memoria& s);
void cerrar_envio(tcp::socket& s);
void cerrar_envio(Memoria& s);
bool abierto(const tcp::socket& s);
bool abierto(const Memoria&);

// Open connections per source address and in all (the accept loop's ledger, servidor.cpp).
class Plazas;

// One connection's place, given back when the connection's transport goes.
class Plaza {
 public:
  Plaza() = default;
  Plaza(std::shared_ptr<Plazas> p, std::uint32_t ip) : plazas_(std::move(p)), ip_(ip) {}
  Plaza(Plaza&& o) noexcept : plazas_(std::move(o.plazas_)), ip_(o.ip_) {}
  Plaza& operator=(Plaza&&) = delete;
  ~Plaza();  // beside the ledger, in servidor.cpp

 private:
  std::shared_ptr<Plazas> plazas_;
  std::uint32_t ip_ = 0;
};

// Closes the connection when a deadline passes. Ticks once a second while armed; the connection
// only moves `limite`, which costs nothing per request. An h2c connection, whose streams have
// deadlines of their own, checks them in `revisar` (false: close now).
struct Vigia {
  explicit Vigia(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  reloj::time_point limite = reloj::time_point::max();
  bool terminado = false;
  bool (*revisar)(void*) = nullptr;
  void* dueno = nullptr;
};

// The accepted connection, shared by its protocol coroutine and its watchdog (same loop).
template <class Flujo>
struct Transporte {
  Transporte(Flujo&& s, Plaza&& p) : plaza(std::move(p)), socket(std::move(s)), vigia(socket.get_executor()) {}
  Plaza plaza;  // given back last, once the socket is closed
  Flujo socket;
  Vigia vigia;
  Cliente cliente;
  beast::flat_buffer entrada{kEntradaMaxima};

  void terminar() {
    vigia.terminado = true;
    vigia.timer.cancel();
  }
  void cerrar() {
    terminar();
    cerrar_flujo(socket);
  }
};

// Ticks once a second until the transport ends; closes it when `limite` passes or `revisar` says so.
template <class Flujo>
Tarea<void> vigilar(std::shared_ptr<Transporte<Flujo>> t);

}  // namespace marco::conexion
