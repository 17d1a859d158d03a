/*
 * Implements the event-test helpers: a libzmq PUB socket that sends multipart messages, and a
 * Beast WebSocket client whose io_context runs on a thread of its own. Reading is a chain of
 * async_read calls that push each whole message into a mutex-guarded deque and signal a condition
 * variable, which siguiente and terminada wait on. Writes, pings and closes are posted to the same
 * io_context through en_hilo, and the caller blocks on a promise for up to 10 s. sincronizar ties
 * the two ends together: it publishes probes until the client receives one, then a numbered
 * marker, and reads the queue up to that marker.
 */
#include <atomic>
#include "eventos/apoyo_eventos.hpp"

#include <sys/ioctl.h>
#include <zmq.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "apoyo/cliente.hpp"

namespace eventos_prueba {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;

// The wildcard port lets libzmq pick a free one; the concrete address is read back after binding.
PublicadorZmq::PublicadorZmq() : PublicadorZmq("tcp://127.0.0.1:*") {}

PublicadorZmq::PublicadorZmq(const std::string& endpoint) : contexto_(zmq_ctx_new()) {
  socket_ = zmq_socket(contexto_, ZMQ_PUB);
  int cero = 0;
  // Linger 0 makes zmq_close drop unsent messages, so zmq_ctx_term in the destructor returns
  // without waiting for them.
  zmq_setsockopt(socket_, ZMQ_LINGER, &cero, sizeof cero);
  // No high-water mark: a subscriber slowed down (a sanitized build) must not make the stand-in
  // drop messages, since the tests count every one.
  zmq_setsockopt(socket_, ZMQ_SNDHWM, &cero, sizeof cero);
  if (!socket_ || zmq_bind(socket_, endpoint.c_str()) != 0) throw std::runtime_error("zmq_bind " + endpoint);
  char ep[256];
  std::size_t largo = sizeof ep;
  // ZMQ_LAST_ENDPOINT yields the concrete address, with the port chosen for a '*' endpoint, which
  // endpoint() then hands to the tests.
  zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, ep, &largo);
  endpoint_ = ep;
}

PublicadorZmq::~PublicadorZmq() {
  zmq_close(socket_);
  zmq_ctx_term(contexto_);
}

void PublicadorZmq::enviar(const std::vector<std::string>& partes) {
  for (std::size_t i = 0; i < partes.size(); ++i) {
    // Every part but the last carries ZMQ_SNDMORE, so the parts go out as one message: three parts
    // get SNDMORE, SNDMORE, 0. An empty vector sends nothing.
    const int flags = i + 1 < partes.size() ? ZMQ_SNDMORE : 0;
    if (zmq_send(socket_, partes[i].data(), partes[i].size(), flags) < 0) throw std::runtime_error("zmq_send");
  }
}

struct ClienteWs::Impl {
  asio::io_context ioc;
  bws::stream<tcp::socket> ws{ioc};
  beast::flat_buffer entrada;
  std::thread hilo;
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m.
  std::deque<std::string> mensajes;
  bool fin = false;
  // Only touched on the io_context thread, so repeated empezar_a_leer calls start a single read
  // chain.
  bool leyendo = false;
  // Atomic because the control callback increments it on the io thread while pongs() reads it from
  // the test thread.
  std::atomic<std::size_t> pongs{0};

  void leer() {
    // Each completion queues one whole message, empties the buffer and rearms the read; the first
    // error sets fin and ends the chain.
    ws.async_read(entrada, [this](beast::error_code ec, std::size_t) {
      std::lock_guard g(m);
      if (ec) {
        fin = true;
      } else {
        mensajes.push_back(beast::buffers_to_string(entrada.data()));
        entrada.consume(entrada.size());
      }
      cv.notify_all();
      if (!ec) leer();
    });
  }

  // Runs `op(done)` on the client's thread; done(ec) completes it.
  template <class Op>
  bool en_hilo(Op op) {
    auto promesa = std::make_shared<std::promise<bool>>();
    auto futuro = promesa->get_future();
    // The op runs on the io thread with a callback that fulfils the promise with true on success;
    // the shared_ptr keeps the promise alive if the caller has stopped waiting.
    asio::post(ioc, [this, op, promesa] { op([promesa](beast::error_code ec) { promesa->set_value(!ec); }); });
    // After 10 s without completion this returns false, though the operation may still finish
    // later.
    if (futuro.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    return futuro.get();
  }
};

ClienteWs::ClienteWs(std::uint16_t puerto) : ClienteWs(puerto, Opciones{}) {}

ClienteWs::ClienteWs(std::uint16_t puerto, Opciones o) : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->ws.next_layer();
  s.open(tcp::v4());
  // Set before connect so that the smaller buffer already applies while the connection is being
  // set up.
  if (o.buffer_recepcion > 0) s.set_option(asio::socket_base::receive_buffer_size(o.buffer_recepcion));
  s.bind(tcp::endpoint(asio::ip::make_address_v4(apoyo::origen_nuevo()), 0));
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), puerto));
  s.set_option(tcp::no_delay(true));
  // 64 MiB lets a single large event, such as a 6 MiB block, be read as one message.
  impl_->ws.read_message_max(64 * 1024 * 1024);
  impl_->ws.control_callback([impl = impl_.get()](bws::frame_type tipo, beast::string_view) {
    if (tipo == bws::frame_type::pong) ++impl->pongs;
  });
  impl_->ws.handshake("127.0.0.1:" + std::to_string(puerto), "/ws");
  auto* impl = impl_.get();
  impl_->hilo = std::thread([impl] {
    // The work guard keeps run() from returning while no read is pending, as when
    // Opciones::leyendo is false.
    auto guarda = asio::make_work_guard(impl->ioc);
    impl->ioc.run();
  });
  if (o.leyendo) empezar_a_leer();
}

// The socket closes when the stream goes, after the thread.
ClienteWs::~ClienteWs() {
  // Stopping the io_context makes run() return even with a read outstanding; the join precedes the
  // destruction of impl_.
  impl_->ioc.stop();
  impl_->hilo.join();
}

void ClienteWs::empezar_a_leer() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    if (impl->leyendo) return;
    impl->leyendo = true;
    impl->leer();
  });
}

std::optional<std::string> ClienteWs::siguiente(std::chrono::milliseconds limite) {
  std::unique_lock g(impl_->m);
  // Wakes on a new message or on fin; queued messages are still handed out after the end, and
  // nullopt comes only on timeout or an empty queue.
  if (!impl_->cv.wait_for(g, limite, [&] { return !impl_->mensajes.empty() || impl_->fin; })) return std::nullopt;
  if (impl_->mensajes.empty()) return std::nullopt;
  auto m = std::move(impl_->mensajes.front());
  impl_->mensajes.pop_front();
  return m;
}

bool ClienteWs::terminada(std::chrono::milliseconds limite) {
  std::unique_lock g(impl_->m);
  return impl_->cv.wait_for(g, limite, [&] { return impl_->fin; });
}

std::size_t ClienteWs::bytes_pendientes() {
  int n = 0;
  // FIONREAD gives the unread bytes in the kernel's receive buffer; if ioctl fails the result is
  // 0.
  if (::ioctl(impl_->ws.next_layer().native_handle(), FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

bool ClienteWs::enviar_texto(const std::string& texto) {
  auto* impl = impl_.get();
  // The shared copy is captured by the write handler, so the buffer outlives the caller's string
  // until async_write completes.
  auto t = std::make_shared<const std::string>(texto);
  return impl_->en_hilo([impl, t](auto hecho) {
    impl->ws.text(true);
    impl->ws.async_write(asio::buffer(*t), [hecho, t](beast::error_code ec, std::size_t) { hecho(ec); });
  });
}

std::size_t ClienteWs::pongs() const { return impl_->pongs; }

bool ClienteWs::enviar_ping() {
  auto* impl = impl_.get();
  return impl_->en_hilo([impl](auto hecho) { impl->ws.async_ping({}, hecho); });
}

bool ClienteWs::enviar_cierre() {
  auto* impl = impl_.get();
  return impl_->en_hilo([impl](auto hecho) { impl->ws.async_close(bws::close_code::normal, hecho); });
}

std::string hex(const std::string& bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (const unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

bool sincronizar(PublicadorZmq& pub, ClienteWs& cliente, std::chrono::milliseconds limite) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  // The counter makes every marker unique across calls, so a marker left over from an earlier sync
  // cannot end this one.
  static int ronda = 0;
  // Probes until one comes through...
  bool paso = false;
  while (!paso && std::chrono::steady_clock::now() < fin) {
    pub.enviar({"sync", "sonda"});
    // Reads everything arriving within 100 ms gaps before probing again; matching uses the hex
    // form, as the relay carries bodies in hex.
    while (auto m = cliente.siguiente(std::chrono::milliseconds(100))) {
      if (m->find(hex("sonda")) != std::string::npos) paso = true;
    }
  }
  if (!paso) return false;
  // ...then a marker, so that every probe still in flight is read off before it.
  const std::string marca = "marca-" + std::to_string(++ronda);
  pub.enviar({"sync", marca});
  while (std::chrono::steady_clock::now() < fin) {
    // Messages before the marker, late probes included, are discarded.
    auto m = cliente.siguiente(std::chrono::milliseconds(500));
    if (m && m->find(hex(marca)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace eventos_prueba
