#include "marco/websocket.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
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

// The socket under the WebSocket stream. While `agrupar` is set, a write is only copied into
// `pendiente_` and completes at once; the next write without it sends what is pending and its
// own bytes in one go. Every write still goes through the WebSocket layer, which keeps its own
// frames (pongs, the close reply) whole and in order among ours.
class Agrupador {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit Agrupador(tcp::socket&& s) : s_(std::move(s)) {}

  executor_type get_executor() noexcept { return s_.get_executor(); }
  tcp::socket& next_layer() { return s_; }

  bool agrupar = false;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return s_.async_read_some(b, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto manejador, const Buffers& b) { escribir(b, std::move(manejador)); }, token, b);
  }

  // Sends what is pending, then `manejador(ec)`.
  template <class Manejador>
  void vaciar(Manejador&& manejador) {
    auto ex = asio::get_associated_executor(manejador, s_.get_executor());
    asio::async_write(s_, asio::buffer(pendiente_),
                      asio::bind_executor(ex, [this, m = std::forward<Manejador>(manejador)](beast::error_code ec,
                                                                                           std::size_t) mutable {
                        vaciado();
                        std::move(m)(ec);
                      }));
  }

 private:
  template <class Buffers, class Manejador>
  void escribir(const Buffers& b, Manejador&& manejador) {
    const std::size_t n = asio::buffer_size(b);
    if (agrupar) {
      const std::size_t antes = pendiente_.size();
      pendiente_.resize(antes + n);
      asio::buffer_copy(asio::buffer(pendiente_.data() + antes, n), b);
      asio::post(s_.get_executor(), asio::append(std::forward<Manejador>(manejador), beast::error_code{}, n));
      return;
    }
    if (pendiente_.empty()) {
      s_.async_write_some(b, std::forward<Manejador>(manejador));
      return;
    }
    // The whole of both, so that the caller learns of its own bytes only.
    auto ex = asio::get_associated_executor(manejador, s_.get_executor());
    asio::async_write(s_, beast::buffers_cat(asio::const_buffer(pendiente_.data(), pendiente_.size()), b),
                      asio::bind_executor(ex, [this, n, m = std::forward<Manejador>(manejador)](beast::error_code ec,
                                                                                              std::size_t) mutable {
                        vaciado();
                        std::move(m)(ec, ec ? 0 : n);
                      }));
  }

  // An idle connection keeps no big buffer from the last run it sent.
  void vaciado() {
    pendiente_.clear();
    if (pendiente_.capacity() > 16 * 1024) pendiente_.shrink_to_fit();
  }

  tcp::socket s_;
  std::string pendiente_;
};

// The WebSocket layer's close: whatever is pending goes out first.
template <class Manejador>
void async_teardown(beast::role_type rol, Agrupador& a, Manejador&& manejador) {
  a.agrupar = false;
  a.vaciar([rol, &a, m = std::forward<Manejador>(manejador)](beast::error_code) mutable {
    websocket::async_teardown(rol, a.next_layer(), std::move(m));
  });
}

// Runs of small frames are written together up to this size; a larger frame goes on its own.
constexpr std::size_t kLoteMaximo = 64 * 1024;

class ConexionBeast final : public ConexionWs, public std::enable_shared_from_this<ConexionBeast> {
 public:
  explicit ConexionBeast(tcp::socket&& s) : ws_(std::move(s)) {
    // One frame per message: no fragmentation into write-buffer-sized pieces.
    ws_.auto_fragment(false);
    auto t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // Frames from clients are read only to notice the close; big ones are not welcome.
    ws_.read_message_max(64 * 1024);
  }

  websocket::stream<Agrupador>& flujo() { return ws_; }

  Tarea<bool> enviar(std::string_view texto) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(texto.data(), texto.size()), kTupla);
    co_return !ec;
  }

  Tarea<bool> enviar_varios(std::span<const std::string_view> textos) override {
    ws_.text(true);
    auto& capa = ws_.next_layer();
    std::size_t lote = 0;
    for (std::size_t i = 0; i < textos.size(); ++i) {
      lote += textos[i].size();
      // Held back while more follow and the run stays small; the last one sends the run.
      const bool siguiente_cabe = i + 1 < textos.size() && lote + textos[i + 1].size() <= kLoteMaximo;
      capa.agrupar = siguiente_cabe;
      if (!siguiente_cabe) lote = 0;
      auto [ec, n] = co_await ws_.async_write(asio::buffer(textos[i].data(), textos[i].size()), kTupla);
      if (ec) {
        capa.agrupar = false;
        co_return false;
      }
    }
    capa.agrupar = false;
    co_return true;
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

  websocket::stream<Agrupador> ws_;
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
