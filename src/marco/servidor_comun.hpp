// Frame-internal: what the HTTP/1.1 and h2c connections share: the input bounds, the Date value,
// the frame's plain-text refusals and which routes read a body or headers.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "marco/http.hpp"
#include "marco/rutas.hpp"

namespace marco::conexion {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using reloj = std::chrono::steady_clock;

inline constexpr auto kTuplaAwaitable = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kLimiteCabeza = 16 * 1024;   // request head (h2c: header fields)
inline constexpr std::size_t kLectura = 16 * 1024;
inline constexpr std::size_t kDrenajeMaximo = 64 * 1024;  // unread body drained to keep a connection
inline constexpr std::size_t kReservaCuerpo = 64 * 1024;  // room made for a declared body before it comes

// The two kinds of stream a connection runs on: a socket, or memory (fuzzing).
using Memoria = beast::test::stream;

// Value of the Date header, formatted once per second per thread. The text stays at one address
// for the thread's life, with the same length (a reply queued across a second sends the newer one).
std::string_view fecha_http();

Respuesta texto_plano(unsigned estado, std::string_view cuerpo);

// The route a connection's last request found, for the next one that asks the same path and
// method (a client polling a route): the route table is fixed, so the answer holds. Paths longer
// than kLargoMaximo are looked up each time rather than kept.
class RutaReciente {
 public:
  const Ruta* buscar(const Aplicacion& app, std::string_view camino, Metodo metodo) {
    if (metodo == metodo_ && camino == camino_ && conocida_) return ruta_;
    const Ruta* r = app.buscar(camino, metodo);
    conocida_ = camino.size() <= kLargoMaximo;
    if (conocida_) {
      camino_.assign(camino);
      metodo_ = metodo;
      ruta_ = r;
    }
    return r;
  }
  static constexpr std::size_t kLargoMaximo = 128;

 private:
  std::string camino_;
  Metodo metodo_ = Metodo::otro;
  const Ruta* ruta_ = nullptr;
  bool conocida_ = false;
};

inline bool lee_cuerpo(const Ruta* r) {
  return r && (r->cuerpo == Cuerpo::json || r->cuerpo == Cuerpo::json_crudo || r->cuerpo == Cuerpo::texto_utf8);
}
inline bool guarda_cabeceras(const Ruta* r) {
  return r && (r->cuerpo == Cuerpo::texto_utf8 || r->cuerpo == Cuerpo::websocket);
}

}  // namespace marco::conexion
