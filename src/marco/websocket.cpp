#include "marco/websocket.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "marco/servidor_registro.hpp"
#include "marco/websocket_servidor.hpp"

namespace marco {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using reloj = std::chrono::steady_clock;

namespace {

constexpr auto kTupla = asio::as_tuple(asio::use_awaitable);

// The socket under the WebSocket stream. Every write completes whole, so each write the
// WebSocket layer makes here starts at a frame boundary; frames queued with `anadir_texto` go out
// in order just before the next one, in the same socket write. A run of broadcast messages thus
// costs one pass through the layer and one write, and the layer's own frames (pongs, the close
// reply) are never split by ours.
class Agrupador {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit Agrupador(tcp::socket&& s) : s_(std::move(s)) {}

  executor_type get_executor() noexcept { return s_.get_executor(); }
  tcp::socket& next_layer() { return s_; }

  // Queues one whole text frame (server frames are unmasked; no extension is negotiated).
  void anadir_texto(std::string_view texto) {
    unsigned char cabeza[10];
    std::size_t largo_cabeza = 2;
    cabeza[0] = 0x81;  // FIN, text
    const std::uint64_t n = texto.size();
    if (n < 126) {
      cabeza[1] = static_cast<unsigned char>(n);
    } else if (n <= 0xffff) {
      cabeza[1] = 126;
      cabeza[2] = static_cast<unsigned char>(n >> 8);
      cabeza[3] = static_cast<unsigned char>(n);
      largo_cabeza = 4;
    } else {
      cabeza[1] = 127;
      for (int i = 0; i < 8; ++i) cabeza[2 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
      largo_cabeza = 10;
    }
    previo_.append(reinterpret_cast<const char*>(cabeza), largo_cabeza);
    previo_.append(texto);
  }

  // Frames queued and not yet written are dropped: nothing may follow a failed write or a close.
  void descartar() { previo_.clear(); }

  // A write is under way and has made no progress since `avance()`.
  bool escribiendo() const { return escribiendo_; }
  reloj::time_point avance() const { return avance_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return s_.async_read_some(b, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto manejador, const Buffers& b) { escribir(b, std::move(manejador)); }, token, b);
  }

 private:
  // Every chunk the kernel takes is progress; a write that takes none for the watchdog's limit
  // means a client that reads nothing.
  auto avanzar() {
    return [this](const beast::error_code& ec, std::size_t) -> std::size_t {
      if (ec) return 0;
      avance_ = reloj::now();
      return 64 * 1024;
    };
  }

  template <class Buffers, class Manejador>
  void escribir(const Buffers& b, Manejador&& manejador) {
    const std::size_t n = asio::buffer_size(b);
    escribiendo_ = true;
    avance_ = reloj::now();
    auto ex = asio::get_associated_executor(manejador, s_.get_executor());
    if (previo_.empty()) {
      asio::async_write(s_, b, avanzar(),
                        asio::bind_executor(ex, [this, m = std::forward<Manejador>(manejador)](beast::error_code ec,
                                                                                             std::size_t k) mutable {
                          escribiendo_ = false;
                          std::move(m)(ec, k);
                        }));
      return;
    }
    // The queued frames and the layer's bytes in one go; the caller learns of its own bytes only.
    enviando_.swap(previo_);  // enviando_ was empty: the layer writes one at a time
    asio::async_write(s_, beast::buffers_cat(asio::const_buffer(enviando_.data(), enviando_.size()), b), avanzar(),
                      asio::bind_executor(ex, [this, n, m = std::forward<Manejador>(manejador)](beast::error_code ec,
                                                                                              std::size_t) mutable {
                        escribiendo_ = false;
                        // An idle connection keeps no big buffer from the last run it sent.
                        enviando_.clear();
                        if (enviando_.capacity() > 64 * 1024) enviando_.shrink_to_fit();
                        std::move(m)(ec, ec ? 0 : n);
                      }));
  }

  tcp::socket s_;
  std::string previo_;    // whole frames waiting for the layer's next write
  std::string enviando_;  // frames in the write under way
  bool escribiendo_ = false;
  reloj::time_point avance_{};
};

// The WebSocket layer's close: frames still queued would follow the close frame, so they go.
template <class Manejador>
void async_teardown(beast::role_type rol, Agrupador& a, Manejador&& manejador) {
  a.descartar();
  websocket::async_teardown(rol, a.next_layer(), std::forward<Manejador>(manejador));
}

// Runs of small frames are queued together up to this size; a larger frame goes on its own.
constexpr std::size_t kLoteMaximo = 64 * 1024;

class ConexionBeast final : public ConexionWs, public std::enable_shared_from_this<ConexionBeast> {
 public:
  explicit ConexionBeast(tcp::socket&& s) : ws_(std::move(s)), vigia_(ws_.get_executor()) {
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
    std::size_t i = 0;
    while (i < textos.size()) {
      // The frames before the one written through the layer, while they stay small, are queued
      // whole and go out ahead of it in the same socket write.
      std::size_t reunidos = 0;
      while (i + 1 < textos.size() && reunidos + textos[i].size() <= kLoteMaximo) {
        reunidos += textos[i].size();
        capa.anadir_texto(textos[i++]);
      }
      auto [ec, n] = co_await ws_.async_write(asio::buffer(textos[i].data(), textos[i].size()), kTupla);
      if (ec) {
        capa.descartar();
        co_return false;
      }
      ++i;
    }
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

  // Drops the client once a write has taken no byte for `limite` (checked once a second).
  void vigilar(std::chrono::seconds limite) {
    asio::co_spawn(ws_.get_executor(), vigia(shared_from_this(), limite), asio::detached);
  }

  void cerrar() override {
    cerrada_ = true;
    vigia_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  static Tarea<void> vigia(std::shared_ptr<ConexionBeast> c, std::chrono::seconds limite) {
    while (!c->cerrada_) {
      c->vigia_.expires_after(std::chrono::seconds(1));
      co_await c->vigia_.async_wait(kTupla);
      if (c->cerrada_) break;
      const auto& capa = c->ws_.next_layer();
      if (capa.escribiendo() && reloj::now() - capa.avance() >= limite) {
        c->cerrar();
        break;
      }
    }
  }

  static Tarea<void> acompanar(std::shared_ptr<ConexionBeast>, Tarea<void> tarea) {
    try {
      co_await std::move(tarea);
    } catch (const std::exception& e) {
      spdlog::error("websocket task: {}", e.what());
    }
  }

  websocket::stream<Agrupador> ws_;
  beast::flat_buffer lectura_;
  asio::steady_timer vigia_;
  bool cerrada_ = false;
};

}  // namespace

Tarea<void> atender_websocket(tcp::socket socket, const Peticion& peticion, const std::string& objetivo,
                              const std::string& metodo, const ManejadorWs& manejador,
                              std::chrono::seconds sin_lectura, spdlog::logger* registro,
                              reloj::time_point inicio) {
  beast::http::request<beast::http::empty_body> solicitud;
  solicitud.method_string(metodo);
  solicitud.target(objetivo);
  solicitud.version(11);
  for (const auto& c : peticion.cabeceras) solicitud.insert(c.nombre, c.valor);

  auto conexion = std::make_shared<ConexionBeast>(std::move(socket));
  conexion->vigilar(sin_lectura);
  auto [ec] = co_await conexion->flujo().async_accept(solicitud, kTupla);
  // A refused handshake's reply is 400 (426 for another version) with the error's text.
  if (registro && (!ec || ec == websocket::condition::handshake_failed)) {
    const unsigned estado = !ec ? 101 : ec == websocket::error::bad_sec_version ? 426 : 400;
    registrar_peticion(*registro, peticion.cliente, "ws", peticion.metodo, peticion.ruta, estado,
                       ec ? ec.message().size() : 0, inicio);
  }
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
