/*
 * A hand-driven h2c client. ClienteH2 owns a nonblocking socket and an nghttp2 client session
 * whose callbacks, the static members of LlamadasH2, get the object as user data. They write
 * replies into its streams_ and read request bodies from envios_. pedir, pedir_crudo, continuar
 * and ping only queue frames in the session. Nothing reaches the socket until correr, which moves
 * bytes both ways and is where every callback runs. cerrada_ is set on either side and stops
 * correr.
 */
#include "apoyo/cliente_h2.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace apoyo {

struct LlamadasH2 {
  static ClienteH2& de(void* p) { return *static_cast<ClienteH2*>(p); }

  static int cabecera(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                      size_t vl, uint8_t, void* yo) {
    // Only HEADERS frames count, so the fields of a PUSH_PROMISE are dropped. Trailers also arrive
    // as HEADERS and merge into the same map, where a repeated name keeps its last value.
    // operator[] creates the stream's entry if needed.
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto& s = de(yo).streams_[f->hd.stream_id];
    const std::string nombre(reinterpret_cast<const char*>(n), nl), valor(reinterpret_cast<const char*>(v), vl);
    if (nombre == ":status")
      s.estado = std::stoi(valor);
    else
      s.cabeceras[nombre] = valor;
    return 0;
  }
  static int datos(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* yo) {
    de(yo).streams_[id].cuerpo.append(reinterpret_cast<const char*>(d), n);
    return 0;
  }
  static int marco(nghttp2_session*, const nghttp2_frame* f, void* yo) {
    auto& c = de(yo);
    // A RST_STREAM keeps its error code. A GOAWAY marks the whole connection closed, so correr
    // stops at its next check.
    if (f->hd.type == NGHTTP2_RST_STREAM) c.streams_[f->hd.stream_id].rst = f->rst_stream.error_code;
    if (f->hd.type == NGHTTP2_GOAWAY) c.cerrada_ = true;
    return 0;
  }
  static int cierre(nghttp2_session*, int32_t id, uint32_t, void* yo) {
    de(yo).streams_[id].cerrado = true;
    return 0;
  }
  // Fills one DATA frame from the pending bytes. For example, datos of 10 bytes with hecho 0 and
  // largo 16384 gives n = 10 and hecho = 10. With terminar, that same frame carries END_STREAM.
  // Without it, the call returns 10, and the next call, with n = 0, returns NGHTTP2_ERR_DEFERRED,
  // pausing the stream until continuar resumes it.
  static ssize_t leer(nghttp2_session*, int32_t id, uint8_t* buf, size_t largo, uint32_t* banderas,
                      nghttp2_data_source*, void* yo) {
    auto& c = de(yo);
    auto& e = c.envios_[id];
    const std::size_t n = std::min(largo, e.datos.size() - e.hecho);
    std::memcpy(buf, e.datos.data() + e.hecho, n);
    e.hecho += n;
    c.streams_[id].enviado += n;
    if (e.hecho == e.datos.size()) {
      if (e.terminar) {
        *banderas |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }
};

ClienteH2::ClienteH2(std::uint16_t puerto, const std::string& origen) : ClienteH2(puerto, origen, Opciones{}) {}

ClienteH2::ClienteH2(std::uint16_t puerto, const std::string& origen, Opciones opciones)
    : fd_(conectar_desde(puerto, origen)) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);

  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, LlamadasH2::cabecera);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, LlamadasH2::datos);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, LlamadasH2::marco);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, LlamadasH2::cierre);
  nghttp2_session_client_new(&sesion_, cb, this);
  // nghttp2_session_client_new keeps its own copy of the callbacks, so the set can be freed at
  // once.
  nghttp2_session_callbacks_del(cb);
  const nghttp2_settings_entry ajustes[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, opciones.ventana}};
  // The SETTINGS frame is only queued here. It goes out after the client preface on the first
  // correr.
  nghttp2_submit_settings(sesion_, NGHTTP2_FLAG_NONE, ajustes, 1);
}

ClienteH2::~ClienteH2() {
  if (sesion_) nghttp2_session_del(sesion_);
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t ClienteH2::pedir(const std::string& metodo, const std::string& ruta, const Cabeceras& cabeceras,
                              const std::string& cuerpo, bool terminar) {
  // Pseudo-header fields come first, ahead of the regular ones, and :authority is always
  // 127.0.0.1.
  Cabeceras todas = {{":method", metodo}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", ruta}};
  todas.insert(todas.end(), cabeceras.begin(), cabeceras.end());
  return pedir_crudo(todas, cuerpo, terminar);
}

std::int32_t ClienteH2::pedir_crudo(const Cabeceras& campos, const std::string& cuerpo, bool terminar) {
  // nghttp2_nv takes non-const pointers, so the fields are copied. nghttp2_submit_request copies
  // names and values, so these copies need to live only through the call.
  Cabeceras todas = campos;
  std::vector<nghttp2_nv> nv;
  for (auto& [k, v] : todas)
    nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  // A data provider is attached only when there is a body or the stream must stay open. With
  // neither, the HEADERS frame itself ends the stream.
  const bool con_cuerpo = !cuerpo.empty() || !terminar;
  nghttp2_data_provider proveedor{};
  proveedor.read_callback = LlamadasH2::leer;
  const std::int32_t id =
      nghttp2_submit_request(sesion_, nullptr, nv.data(), nv.size(), con_cuerpo ? &proveedor : nullptr, nullptr);
  if (id < 0) throw std::runtime_error("nghttp2_submit_request");
  // The Envio is registered after submit returns the id. That is early enough, because leer runs
  // only inside nghttp2_session_mem_send in correr.
  if (con_cuerpo) envios_[id] = Envio{cuerpo, 0, terminar};
  // Creates the stream's entry so that streams() lists it before any reply.
  streams_[id];
  return id;
}

void ClienteH2::continuar(std::int32_t id, const std::string& mas, bool terminar) {
  // Appending keeps hecho, so only the new bytes go out. resume_data wakes a stream that leer
  // deferred.
  auto& e = envios_[id];
  e.datos += mas;
  e.terminar = terminar;
  nghttp2_session_resume_data(sesion_, id);
}

void ClienteH2::ping() { nghttp2_submit_ping(sesion_, NGHTTP2_FLAG_NONE, nullptr); }

bool ClienteH2::correr(std::chrono::milliseconds tiempo, const std::function<bool()>& listo) {
  const auto fin = std::chrono::steady_clock::now() + tiempo;
  char buf[65536];
  for (;;) {
    // listo is checked before any I/O, so a condition that already holds returns at once.
    if (listo && listo()) return true;
    if (cerrada_) return false;
    const auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
    if (queda.count() <= 0) return false;
    // Serialized frames are pulled into salida_ up to 256 KiB; the rest stays in the session until
    // the socket drains.
    while (salida_.size() < 256 * 1024) {
      const uint8_t* d = nullptr;
      const ssize_t n = nghttp2_session_mem_send(sesion_, &d);
      if (n <= 0) break;
      salida_.append(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n));
    }
    // POLLOUT is asked for only while bytes wait. The wait is capped at 20 ms, so the loop comes
    // back often to queue frames and check the deadline.
    pollfd p{fd_, static_cast<short>(POLLIN | (salida_.empty() ? 0 : POLLOUT)), 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(queda.count(), 20)));
    // A partial send drops only what went out. EAGAIN waits for the next round, while any other
    // error marks the connection closed.
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd_, salida_.data(), salida_.size(), MSG_NOSIGNAL);
      if (n > 0)
        salida_.erase(0, static_cast<std::size_t>(n));
      else if (n < 0 && errno != EAGAIN)
        cerrada_ = true;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // EOF, a read error other than EAGAIN, or input that nghttp2 rejects all mark the connection
      // closed.
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        cerrada_ = true;
      } else if (n > 0 && nghttp2_session_mem_recv(sesion_, reinterpret_cast<uint8_t*>(buf), static_cast<std::size_t>(n)) < 0) {
        cerrada_ = true;
      }
    }
    // On close, listo is asked once more, so a reply that arrived together with the close still
    // counts.
    if (cerrada_) return listo && listo();
  }
}

}  // namespace apoyo
