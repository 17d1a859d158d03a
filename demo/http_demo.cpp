/*
 * Provides the loopback HTTP plumbing. servir binds a listener and spawns aceptar, which spawns
 * one atender coroutine per connection; atender reads a request, awaits the handler and writes the
 * reply until the peer stops keeping the connection alive. pedir makes one request on a fresh
 * connection from a chosen source address, and dormir is a timer wait. kTupla returns errors as
 * values instead of exceptions, so every failure ends the current coroutine or yields nullopt.
 */
#include "http_demo.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <stdexcept>

namespace demo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTupla = asio::as_tuple(asio::use_awaitable);

Tarea<void> atender(tcp::socket socket, Manejador manejador) {
  beast::tcp_stream flujo(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // Allows 60 s to receive each request, including idle time between keep-alive requests; a
    // timeout or a closed peer ends the connection quietly.
    flujo.expires_after(std::chrono::seconds(60));
    http::request_parser<http::string_body> parser;
    // A body over 8 MiB fails the read and closes the connection.
    parser.body_limit(8 * 1024 * 1024);
    auto [el, nl] = co_await http::async_read(flujo, buffer, parser, kTupla);
    if (el) co_return;
    auto req = parser.release();
    Peticion p;
    p.metodo = std::string(req.method_string());
    p.objetivo = std::string(req.target());
    for (const auto& campo : req) {
      std::string nombre(campo.name_string());
      for (auto& c : nombre) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Names are lower-cased for lookups; a repeated header keeps only its last value.
      p.cabeceras[nombre] = std::string(campo.value());
    }
    p.cuerpo = std::move(req.body());
    Respuesta r = co_await manejador(std::move(p));
    http::response<http::string_body> res{static_cast<http::status>(r.estado), req.version()};
    res.set(http::field::content_type, r.tipo);
    // Mirrors the request's keep-alive, so a request asking to close gets one reply and the loop
    // ends.
    res.keep_alive(req.keep_alive());
    res.body() = std::move(r.cuerpo);
    res.prepare_payload();
    // Allows 30 s to write the reply.
    flujo.expires_after(std::chrono::seconds(30));
    auto [ew, nw] = co_await http::async_write(flujo, res, kTupla);
    if (ew || !res.keep_alive()) co_return;
  }
}

Tarea<void> aceptar(tcp::acceptor aceptador, Manejador manejador) {
  for (;;) {
    auto [e, socket] = co_await aceptador.async_accept(kTupla);
    // A failed accept is skipped and the loop keeps listening.
    if (e) continue;
    // Each connection gets its own copy of the handler and runs on the acceptor's executor.
    asio::co_spawn(aceptador.get_executor(), atender(std::move(socket), manejador), asio::detached);
  }
}

// Completes at once with r.
Tarea<Respuesta> ya(Respuesta r) { co_return r; }

}  // namespace

void servir(asio::io_context& ioc, std::uint16_t puerto, Manejador manejador) {
  tcp::acceptor aceptador(ioc);
  const tcp::endpoint punto(asio::ip::make_address_v4("127.0.0.1"), puerto);
  beast::error_code ec;
  aceptador.open(punto.protocol(), ec);
  // reuse_address lets a restarted demo rebind a port still in TIME_WAIT.
  if (!ec) aceptador.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) aceptador.bind(punto, ec);
  if (!ec) aceptador.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("127.0.0.1:" + std::to_string(puerto) + ": " + ec.message());
  asio::co_spawn(ioc, aceptar(std::move(aceptador), std::move(manejador)), asio::detached);
}

Manejador sincrono(std::function<Respuesta(const Peticion&)> f) {
  // f runs synchronously when the handler is called; ya only hands its result to the awaiting
  // coroutine.
  return [f = std::move(f)](Peticion p) { return ya(f(p)); };
}

Tarea<std::optional<Recibida>> pedir(std::string origen, std::uint16_t puerto, std::string metodo, std::string objetivo,
                                     std::string cuerpo, Cabeceras cabeceras, std::chrono::milliseconds limite) {
  auto ejecutor = co_await asio::this_coro::executor;
  beast::tcp_stream flujo(ejecutor);
  beast::error_code ec;
  flujo.socket().open(tcp::v4(), ec);
  // Port 0 takes an ephemeral port on the chosen 127.x.y.z source, so the server sees origen as
  // the client address.
  if (!ec) flujo.socket().bind(tcp::endpoint(asio::ip::make_address_v4(origen), 0), ec);
  if (ec) co_return std::nullopt;
  // One deadline covers connect, write and read together.
  flujo.expires_after(limite);
  auto [ec_conectar] =
      co_await flujo.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), puerto), kTupla);
  if (ec_conectar) co_return std::nullopt;
  http::request<http::string_body> req{http::string_to_verb(metodo), objetivo, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(puerto));
  // Connection: close matches the single request made per connection.
  req.set(http::field::connection, "close");
  for (const auto& [n, v] : cabeceras) req.set(n, v);
  if (metodo == "POST") {
    // Caller headers are set first, so a caller's Content-Type is kept; only POST carries a body.
    if (req.find(http::field::content_type) == req.end()) req.set(http::field::content_type, "application/json");
    req.body() = std::move(cuerpo);
    req.prepare_payload();
  }
  auto [ew, nw] = co_await http::async_write(flujo, req, kTupla);
  if (ew) co_return std::nullopt;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  auto [er, nr] = co_await http::async_read(flujo, buffer, parser, kTupla);
  if (er) co_return std::nullopt;
  // Shutdown errors are ignored, since the reply is already read.
  flujo.socket().shutdown(tcp::socket::shutdown_both, ec);
  auto res = parser.release();
  co_return Recibida{res.result_int(), std::move(res.body())};
}

Tarea<void> dormir(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // The timer's error, such as a cancellation, comes back in the tuple and is ignored.
  co_await t.async_wait(kTupla);
}

}  // namespace demo
