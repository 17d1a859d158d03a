/*
 * Coroutine HTTP/1.1 client on Boost.Beast. pedir parses the URL and resolves the host: a numeric
 * address is used directly, while a name lookup is raced against a timer. It then connects over
 * plain TCP or TLS with SNI and host-name checks, sends one request with Connection: close and
 * reads the reply with a bounded head and body. A single deadline, fixed at the start, bounds
 * every step. Transport and URL errors come back as Fallo and are not thrown. pedir_todas runs
 * several requests at once and returns their results in input order.
 */
#include "marco/cliente.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <optional>

namespace marco::cliente {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using reloj = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completion token that hands the error code back inside a tuple instead of throwing it.
constexpr auto kTupla = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kLimiteCabeza = 8 * 1024;  // the parser's own default, made explicit
// Cap on the read buffer's growth.
constexpr std::size_t kEntradaMaxima = 64 * 1024;

// A function-local static, built once on first use, is shared by every TLS connection. Peers are
// verified against the system's default CA paths.
asio::ssl::context& contexto_tls() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

http::verb verbo(Metodo m) {
  switch (m) {
    case Metodo::post: return http::verb::post;
    case Metodo::head: return http::verb::head;
    case Metodo::put: return http::verb::put;
    case Metodo::delete_: return http::verb::delete_;
    case Metodo::patch: return http::verb::patch;
    case Metodo::options: return http::verb::options;
    // GET covers Metodo::get and any value not listed above.
    default: return http::verb::get;
  }
}

template <class Flujo>
Tarea<Resultado<RespuestaHttp>> intercambiar(Flujo& flujo, const Solicitud& s, const std::string& host,
                                             const std::string& objetivo) {
  // In Beast, version 11 means HTTP/1.1.
  http::request<http::string_body> req{verbo(s.metodo), objetivo, 11};
  req.set(http::field::host, host);
  // The connection carries one request, and the server ends it after the reply.
  req.set(http::field::connection, "close");
  if (!s.tipo_contenido.empty()) req.set(http::field::content_type, s.tipo_contenido);
  // POST, PUT and PATCH always get a Content-Length, so an empty POST sends Content-Length: 0.
  // Other methods get one only when they have a body.
  if (s.metodo == Metodo::post || s.metodo == Metodo::put || s.metodo == Metodo::patch || !s.cuerpo.empty()) {
    req.body() = s.cuerpo;
    req.prepare_payload();
  }
  auto [ew, nw] = co_await http::async_write(flujo, req, kTupla);
  if (ew) co_return Fallo{"send: " + ew.message()};
  // What is read and not yet parsed stays small: a head, a chunk line or a trailer without end
  // fills it and the reply is refused; the body goes to its own bounded string.
  beast::flat_buffer buffer(kEntradaMaxima);
  http::response_parser<http::string_body> parser;
  parser.header_limit(kLimiteCabeza);
  parser.body_limit(s.cuerpo_maximo);
  // A HEAD reply announces a length but carries no body, so the parser must not wait for one.
  if (s.metodo == Metodo::head) parser.skip(true);
  // An error here includes a head larger than 8 KiB or a body over cuerpo_maximo.
  auto [er, nr] = co_await http::async_read(flujo, buffer, parser, kTupla);
  if (er) co_return Fallo{"receive: " + er.message()};
  auto res = parser.release();
  // Any status, including 404 or 500, is a success here. Only URL and transport failures become
  // Fallo.
  co_return RespuestaHttp{res.result_int(), std::move(res.body())};
}

// Name lookup bounded by the deadline (the resolver itself has none). Numeric hosts skip it.
Tarea<Resultado<tcp::resolver::results_type>> resolver(const std::string& host, const std::string& puerto,
                                                       reloj::time_point limite) {
  auto ex = co_await asio::this_coro::executor;
  beast::error_code ec;
  // Accepts an IPv4 or IPv6 literal; pedir has already stripped the brackets.
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    // A one-entry result set, built without any lookup.
    co_return tcp::resolver::results_type::create(tcp::endpoint(ip, static_cast<unsigned short>(std::stoi(puerto))),
                                                  host, puerto);
  }
  tcp::resolver r(ex);
  asio::steady_timer t(ex, limite);
  // Whichever operation finishes first cancels the other. Index 0 of the variant is the lookup and
  // index 1 is the timer.
  auto salida = co_await (r.async_resolve(host, puerto, kTupla) || t.async_wait(kTupla));
  if (salida.index() == 1) co_return Fallo{"name lookup: time limit"};
  auto [err, resultados] = std::get<0>(salida);
  if (err) co_return Fallo{"name lookup: " + err.message()};
  co_return resultados;
}

}  // namespace

Tarea<Resultado<RespuestaHttp>> pedir(Solicitud s) {
  // The one deadline used for the lookup, the connect, the TLS handshake and the exchange.
  const auto limite = reloj::now() + s.limite;
  auto url = boost::urls::parse_uri(s.url);
  if (!url) co_return Fallo{"bad URL: " + s.url};
  const std::string esquema(url->scheme());
  const bool tls = esquema == "https";
  if (!tls && esquema != "http") co_return Fallo{"unsupported scheme: " + esquema};
  std::string host(url->encoded_host());
  // A bracketed IPv6 host such as "[::1]" becomes "::1" for the resolver.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) co_return Fallo{"bad URL: " + s.url};
  const std::string puerto = url->has_port() ? std::string(url->port()) : (tls ? "443" : "80");
  // The length check runs before stoul. For example, "70000" passes it and then fails the 65535
  // bound.
  if (puerto.empty() || puerto.size() > 5 || std::stoul(puerto) > 65535) co_return Fallo{"bad port in URL: " + s.url};
  std::string objetivo(url->encoded_target());
  if (objetivo.empty() || objetivo.front() != '/') objetivo.insert(objetivo.begin(), '/');
  // The Host header keeps the brackets and any explicit port, as written in the URL.
  std::string cabecera_host(url->encoded_host_and_port());

  auto destinos = co_await resolver(host, puerto, limite);
  if (!destinos.ok()) co_return Fallo{destinos.error()};

  auto ex = co_await asio::this_coro::executor;
  if (!tls) {
    beast::tcp_stream flujo(ex);
    // This expiry also applies to every later read and write on the stream, so the exchange shares
    // the same deadline.
    flujo.expires_at(limite);
    auto [ec, ep] = co_await flujo.async_connect(*destinos, kTupla);
    if (ec) co_return Fallo{"connect: " + ec.message()};
    co_return co_await intercambiar(flujo, s, cabecera_host, objetivo);
  }

  beast::ssl_stream<beast::tcp_stream> flujo(ex, contexto_tls());
  // SNI must be set before the handshake, on the same host name that is checked below.
  if (!SSL_set_tlsext_host_name(flujo.native_handle(), host.c_str())) co_return Fallo{"TLS: SNI"};
  flujo.set_verify_callback(asio::ssl::host_name_verification(host));
  // The expiry on the TCP layer also bounds the handshake and the exchange over TLS.
  beast::get_lowest_layer(flujo).expires_at(limite);
  auto [ec, ep] = co_await beast::get_lowest_layer(flujo).async_connect(*destinos, kTupla);
  if (ec) co_return Fallo{"connect: " + ec.message()};
  auto [eh] = co_await flujo.async_handshake(asio::ssl::stream_base::client, kTupla);
  if (eh) co_return Fallo{"TLS: " + eh.message()};
  co_return co_await intercambiar(flujo, s, cabecera_host, objetivo);
}

namespace {

// One request of a group; its outcome lands in its own slot, so the group needs no result type.
Tarea<void> pedir_en(Solicitud s, std::optional<Resultado<RespuestaHttp>>& destino) {
  // `destino` points into pedir_todas's vector, which stays alive because pedir_todas waits for
  // every request.
  destino.emplace(co_await pedir(std::move(s)));
}

}  // namespace

Tarea<std::vector<Resultado<RespuestaHttp>>> pedir_todas(std::vector<Solicitud> solicitudes) {
  auto ex = co_await asio::this_coro::executor;
  // The vector is sized up front so that no reallocation moves a slot that a running request
  // writes to.
  std::vector<std::optional<Resultado<RespuestaHttp>>> salidas(solicitudes.size());
  using Operacion = decltype(asio::co_spawn(ex, pedir_en(Solicitud{}, salidas[0]), asio::deferred));
  std::vector<Operacion> operaciones;
  operaciones.reserve(solicitudes.size());
  for (std::size_t i = 0; i < solicitudes.size(); ++i)
    operaciones.push_back(asio::co_spawn(ex, pedir_en(std::move(solicitudes[i]), salidas[i]), asio::deferred));
  // No requests gives an empty result.
  if (!operaciones.empty()) {
    // wait_for_all lets every request run to its end, even when others fail.
    co_await asio::experimental::make_parallel_group(std::move(operaciones))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  std::vector<Resultado<RespuestaHttp>> resultados;
  resultados.reserve(salidas.size());
  // A slot that was never filled becomes a Fallo, so the result always has one entry per request.
  for (auto& s : salidas) resultados.push_back(s ? std::move(*s) : Resultado<RespuestaHttp>(Fallo{"request ended early"}));
  co_return resultados;
}

}  // namespace marco::cliente
