/*
 * Decides each new connection's protocol. `atender` arms the watchdog with the idle deadline, then
 * reads until the buffered bytes either match the whole HTTP/2 preface or diverge from it. It then
 * hands the transport to `servir_h2` or `servir_h1`, with the bytes already read still in its
 * input. `atender_socket` wraps an accepted TCP socket, while `conversar_en_memoria` drives the
 * same path over an in-memory stream on a one-thread io_context and returns what the connection
 * wrote.
 */
#include "marco/servidor_prefacio.hpp"

#include <netinet/tcp.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "marco/servidor_h1.hpp"
#include "marco/servidor_h2.hpp"
#include "marco/servidor_memoria.hpp"

namespace marco {
namespace conexion {
namespace {

// The preface is 24 bytes. While the bytes seen are a matching prefix the loop keeps reading, so a
// client that stops after "PRI" waits until the idle deadline closes it.
constexpr std::string_view kPrefacioH2 = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

template <class Flujo>
Tarea<void> atender(std::shared_ptr<Transporte<Flujo>> t, std::shared_ptr<const Aplicacion> app,
                    const LimitesConexion& limites) {
  t->vigia.limite = reloj::now() + limites.inactiva;
  asio::co_spawn(t->socket.get_executor(), vigilar(t), asio::detached);
  // Read until the bytes match the HTTP/2 preface or diverge from it.
  for (;;) {
    const std::string_view visto(static_cast<const char*>(t->entrada.data().data()), t->entrada.size());
    const std::size_t comparar = std::min(visto.size(), kPrefacioH2.size());
    // Only the bytes seen so far are compared. For example, "GET /" differs at its first byte and
    // goes to HTTP/1.1 at once, while "PRI * H" matches its 7-byte prefix and reads on.
    if (visto.substr(0, comparar) != kPrefacioH2.substr(0, comparar)) break;  // HTTP/1.1
    if (visto.size() >= kPrefacioH2.size()) {
      co_await servir_h2(std::move(t), *app, limites);
      co_return;
    }
    auto [err, n] = co_await t->socket.async_read_some(t->entrada.prepare(kLectura), kTuplaAwaitable);
    // A failed or ended read closes the connection without serving either protocol; closing also
    // stops the watchdog.
    if (err) {
      t->cerrar();
      co_return;
    }
    t->entrada.commit(n);
  }
  co_await servir_h1(std::move(t), *app, limites);
}

}  // namespace

Tarea<void> atender_socket(tcp::socket socket, Plaza plaza, std::shared_ptr<const Aplicacion> app,
                           const LimitesConexion& limites) {
  beast::error_code ec;
  // A failure to disable Nagle's algorithm is ignored, and the connection is served either way.
  socket.set_option(tcp::no_delay(true), ec);
  auto t = std::make_shared<Transporte<tcp::socket>>(std::move(socket), std::move(plaza));
  t->cliente = cliente_de(t->socket);
  co_await atender(std::move(t), std::move(app), limites);
}

}  // namespace conexion

std::string conversar_en_memoria(const Aplicacion& app, std::string_view entrada, std::size_t trozo,
                                 const LimitesConexion& limites) {
  using namespace conexion;
  asio::io_context ioc(1);
  Memoria servidor(ioc), cliente(ioc);
  servidor.connect(cliente);
  if (trozo != 0) servidor.read_size(trozo);
  servidor.append(entrada);
  servidor.close_remote();  // the input ends after `entrada`
  auto t = std::make_shared<Transporte<Memoria>>(std::move(servidor), Plaza());
  t->cliente = Cliente{0x7f000001, 40000};
  // The application outlives the run: a non-owning pointer serves.
  std::shared_ptr<const Aplicacion> aplicacion(&app, [](const Aplicacion*) {});
  asio::co_spawn(ioc, atender(std::move(t), std::move(aplicacion), limites), asio::detached);
  // run returns only when no work is left, so the connection coroutine and its watchdog have both
  // finished before the client's bytes are read.
  ioc.run();
  return std::string(cliente.str());
}

}  // namespace marco
