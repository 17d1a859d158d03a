#include "marco/websocket.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "marco/websocket_servidor.hpp"

namespace marco {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTupla = asio::as_tuple(asio::use_awaitable);

class ConexionBeast final : public ConexionWs, public std::enable_shared_from_this<ConexionBeast> {
 public:
  explicit ConexionBeast(tcp::socket&& s) : ws_(std::move(s)) {
    auto t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // Frames from clients are read only to notice the close; big ones are not welcome.
    ws_.read_message_max(64 * 1024);
  }

  websocket::stream<tcp::socket>& flujo() { return ws_; }

  Tarea<bool> enviar(std::string_view texto) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(texto.data(), texto.size()), kTupla);
    co_return !ec;
  }

  Tarea<Evento> leer() override {
    lectura_.clear();
    auto [ec, n] = co_await ws_.async_read(lectura_, kTupla);
    if (ec == websocket::error::closed) co_return Evento::cierre;
    if (ec) co_return Evento::error;
    co_return ws_.got_text() ? Evento::texto : Evento::binario;
  }

  void lanzar(Tarea<void> tarea) override {
    asio::co_spawn(ws_.get_executor(), acompanar(shared_from_this(), std::move(tarea)), asio::detached);
  }

  void cerrar() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  static Tarea<void> acompanar(std::shared_ptr<ConexionBeast>, Tarea<void> tarea) {
    try {
      co_await std::move(tarea);
    } catch (const std::exception& e) {
      spdlog::error("websocket task: {}", e.what());
    }
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer lectura_;
};

}  // namespace

Tarea<void> atender_websocket(tcp::socket socket, const Peticion& peticion, const std::string& objetivo,
                              const std::string& metodo, const ManejadorWs& manejador) {
  beast::http::request<beast::http::empty_body> solicitud;
  solicitud.method_string(metodo);
  solicitud.target(objetivo);
  solicitud.version(11);
  for (const auto& c : peticion.cabeceras) solicitud.insert(c.nombre, c.valor);

  auto conexion = std::make_shared<ConexionBeast>(std::move(socket));
  auto [ec] = co_await conexion->flujo().async_accept(solicitud, kTupla);
  if (ec) {  // the layer has already sent its refusal
    conexion->cerrar();
    co_return;
  }
  try {
    co_await manejador(*conexion);
  } catch (const std::exception& e) {
    spdlog::error("websocket handler: {}", e.what());
  }
  conexion->cerrar();
}

}  // namespace marco
