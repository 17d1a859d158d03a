#include "marco/servidor_h2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "marco/servidor_asignador_h2.hpp"
#include "marco/servidor_campos_h2.hpp"
#include "marco/servidor_registro.hpp"

namespace marco::conexion {
namespace {

// Where a stream stands, for its deadline.
enum class FaseH2 : std::uint8_t {
  peticion,   // the request is arriving: `peticion` from its first frame to its last
  manejador,  // its handler runs: no deadline (the handler's own limits apply)
  respuesta,  // its reply is ready: `escritura` for it to leave
  cerrando,   // reset by us, waiting for nghttp2 to close it
};

// One request stream. The session holds it while the stream is open (`abierto`, until nghttp2
// closes the stream); a handler still running for it holds it too (`RefStream`). The reply lives
// here until nghttp2 has sent it.
struct StreamH2 {
  std::int32_t id = 0;
  Peticion peticion;
  Contexto contexto{peticion, nullptr};
  std::uint32_t referencias = 1;  // the session's, and one per handler still running
  bool abierto = true;            // the session still holds it
  std::size_t indice = 0;     // in the connection's list of open streams
  const Ruta* ruta = nullptr; // once the head passed the route table's checks
  const Ruta* hallada = nullptr;  // the table's route for the path and method (no checks yet)
  bool buscada = false;       // looked up, at the first regular field (pseudo-headers come first)
  FaseH2 fase = FaseH2::peticion;
  std::uint32_t desde = 0;    // watchdog tick at which the phase began
  CamposH2 campos;            // what the field checks have seen
  bool malformada = false;    // reset with PROTOCOL_ERROR
  bool cabeza_excedida = false;
  bool descartar = false;     // body bytes are given back at once, never stored
  bool completa = false;      // the client's END_STREAM arrived
  bool respondido = false;
  std::size_t cabeceras = 0;  // header bytes received
  std::optional<std::uint64_t> largo;  // declared content-length
  std::size_t recibido = 0;   // body bytes received, stored or not
  std::size_t retenido = 0;   // stored body bytes whose connection window is not given back yet
  std::size_t por_enviar = 0; // reply body bytes nghttp2 has not taken yet
  Respuesta respuesta;
  std::size_t enviado = 0;    // reply body bytes nghttp2 has framed
  std::size_t copiado = 0;    // of those, copied to the output
  reloj::time_point inicio;   // its first frame, when the request log is on
  char estado_txt[8] = {};
  char largo_txt[24] = {};
  std::size_t largo_n = 0;
};

// A stream and its handlers live on the connection's thread: references are plain counts.
void soltar_stream(StreamH2* s) {
  if (--s->referencias != 0) return;
  s->~StreamH2();
  memoria_h2::soltar(s, nullptr);
}

StreamH2* nuevo_stream() {
  void* p = memoria_h2::pedir(sizeof(StreamH2), nullptr);
  if (!p) throw std::bad_alloc();
  return new (p) StreamH2;
}

// A handler's hold on its stream.
class RefStream {
 public:
  explicit RefStream(StreamH2& s) : s_(&s) { ++s.referencias; }
  RefStream(RefStream&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  RefStream(const RefStream&) = delete;
  RefStream& operator=(const RefStream&) = delete;
  RefStream& operator=(RefStream&&) = delete;
  ~RefStream() {
    if (s_) soltar_stream(s_);
  }
  StreamH2* operator->() const { return s_; }
  StreamH2& operator*() const { return *s_; }

 private:
  StreamH2* s_;
};

// Flow control: nghttp2 sends no WINDOW_UPDATE of its own. A stream's window is given back as its
// DATA arrives (the body limit bounds a stream); the connection's window only as a body is handed
// to its handler or dropped, so the bodies one connection holds never exceed that window. When
// unfinished bodies hold more than half of it, the newest is refused (REFUSED_STREAM, which a
// client may retry), so that interleaved uploads cannot fill the window and stall each other.
template <class Flujo>
class ConexionH2 : public std::enable_shared_from_this<ConexionH2<Flujo>> {
 public:
  ConexionH2(std::shared_ptr<Transporte<Flujo>> t, const Aplicacion& a, const LimitesConexion& l)
      : t_(std::move(t)),
        socket_(t_->socket),
        cliente_(t_->cliente),
        app_(a),
        limites_(l),
        ventana_(std::max(l.cuerpos_h2, 2 * Aplicacion::kLimiteCuerpo + 64 * 1024)),
        despertador_(socket_.get_executor()) {}
  ~ConexionH2() {
    t_->vigia.revisar = nullptr;
    // Streams still open when the connection goes are released here.
    for (StreamH2* s : abiertos_) cerrar_stream(*s);
    if (sesion_) nghttp2_session_del(sesion_);
  }

  Tarea<void> servir();

 private:
  static const nghttp2_session_callbacks* llamadas();
  static ConexionH2& de(void* p) { return *static_cast<ConexionH2*>(p); }
  static StreamH2* stream(nghttp2_session* ses, std::int32_t id) {
    return static_cast<StreamH2*>(nghttp2_session_get_stream_user_data(ses, id));
  }
  // A head's fields and its end arrive right after its stream began: no lookup for those.
  StreamH2* de_cabeza(std::int32_t id) const {
    return en_cabeza_ && en_cabeza_->id == id ? en_cabeza_ : stream(sesion_, id);
  }

  static int al_empezar_cabeceras(nghttp2_session*, const nghttp2_frame* f, void* yo) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = de(yo);
    c.en_cabeza_ = nullptr;
    // Replies already waiting are enough for this connection: no new stream until they drain.
    if (c.por_enviar_ > c.limites_.respuestas_h2) {
      nghttp2_submit_rst_stream(c.sesion_, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    c.abiertos_.reserve(c.abiertos_.size() + 1);
    StreamH2* s = nuevo_stream();
    s->id = f->hd.stream_id;
    s->peticion.cliente = c.cliente_;
    s->indice = c.abiertos_.size();
    s->desde = c.tic_;
    if (c.registro_) s->inicio = reloj::now();
    c.abiertos_.push_back(s);
    nghttp2_session_set_stream_user_data(c.sesion_, s->id, s);
    c.en_cabeza_ = s;
    ++c.progreso_;
    return 0;
  }

  // A field not known yet: its class, remembered unless it is a path (clients seldom index
  // paths, as each request has its own).
  ClaseCampo conocer(nghttp2_rcbuf* nr, nghttp2_rcbuf* vr, std::string_view nombre, std::string_view valor) {
    if (nombre == ":path") return CamposH2::clasificar_camino(valor);
    const ClaseCampo clase = CamposH2::clasificar(nombre, valor, nghttp2_rcbuf_is_static(nr));
    if (clase.tipo != CampoH2::malformado) conocidos_.anotar(nr, vr, clase, nombre.size() + valor.size());
    return clase;
  }

  static void leer(nghttp2_rcbuf* nr, nghttp2_rcbuf* vr, std::string_view& nombre, std::string_view& valor) {
    const nghttp2_vec n = nghttp2_rcbuf_get_buf(nr), v = nghttp2_rcbuf_get_buf(vr);
    nombre = {reinterpret_cast<const char*>(n.base), n.len};
    valor = {reinterpret_cast<const char*>(v.base), v.len};
  }

  static int al_recibir_cabecera(nghttp2_session*, const nghttp2_frame* f, nghttp2_rcbuf* nr, nghttp2_rcbuf* vr,
                                 uint8_t, void* yo) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    const bool remolque = f->headers.cat == NGHTTP2_HCAT_HEADERS;
    if (f->headers.cat != NGHTTP2_HCAT_REQUEST && !remolque) return 0;
    auto& c = de(yo);
    StreamH2* s = c.de_cabeza(f->hd.stream_id);
    if (!s || s->malformada) return 0;
    // Most fields come from the HPACK tables, in buffers whose bytes were checked before; their
    // bytes are read only where the class does not say enough.
    std::string_view nombre, valor;
    const CamposConocidos::Campo* conocido = c.conocidos_.buscar(nr, vr);
    bool leidos = !conocido || conocido->clase.largo;
    if (leidos) leer(nr, vr, nombre, valor);
    const ClaseCampo clase = conocido ? conocido->clase : c.conocer(nr, vr, nombre, valor);
    const std::size_t bytes = conocido ? conocido->bytes : nombre.size() + valor.size();
    const CampoH2 campo = s->campos.aplicar(clase, valor, remolque, s->largo);
    if (campo == CampoH2::malformado) {
      s->malformada = true;  // reset once its frame has been read
      return 0;
    }
    if (remolque || s->cabeza_excedida) return 0;
    Peticion& p = s->peticion;
    s->cabeceras += bytes;
    if (s->cabeceras > kLimiteCabeza) {
      s->cabeza_excedida = true;
      p.cabeceras = {};
      return 0;
    }
    switch (campo) {
      case CampoH2::metodo:
        p.metodo = clase.metodo;
        return 0;
      case CampoH2::camino:
        asignar_camino(p.ruta, valor);  // never remembered: read
        return 0;
      case CampoH2::esquema:
      case CampoH2::autoridad:
        return 0;
      case CampoH2::tipo:
        if (!leidos) leer(nr, vr, nombre, valor);
        leidos = true;
        if (p.tipo_contenido.empty()) p.tipo_contenido.assign(valor);
        break;
      default:
        break;
    }
    // Pseudo-headers come first, so the route is known by now.
    if (!s->buscada) {
      s->hallada = c.reciente_.buscar(c.app_, p.ruta, p.metodo);
      s->buscada = true;
    }
    if (guarda_cabeceras(s->hallada)) {
      if (!leidos) leer(nr, vr, nombre, valor);
      p.cabeceras.push_back({std::string(nombre), std::string(valor)});
    }
    return 0;
  }

  static int al_recibir_datos(nghttp2_session* ses, uint8_t, int32_t id, const uint8_t* d, size_t n, void* yo) {
    auto& c = de(yo);
    nghttp2_session_consume_stream(ses, id, n);
    StreamH2* s = stream(ses, id);
    if (s) {
      s->recibido += n;
      if (s->largo && s->recibido > *s->largo && !s->malformada) c.malformar(*s);
    }
    if (!s || s->descartar) {
      nghttp2_session_consume_connection(ses, n);
      return 0;
    }
    std::string& cuerpo = s->peticion.cuerpo;
    if (cuerpo.size() + n > Aplicacion::kLimiteCuerpo) {
      nghttp2_session_consume_connection(ses, n);
      c.rechazar(*s, Aplicacion::rechazo_tamano());
      return 0;
    }
    cuerpo.append(reinterpret_cast<const char*>(d), n);
    s->retenido += n;
    c.retenido_ += n;
    ++c.progreso_;
    return 0;
  }

  static int al_recibir_marco(nghttp2_session* ses, const nghttp2_frame* f, void* yo) {
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    auto& c = de(yo);
    StreamH2* s = f->hd.type == NGHTTP2_HEADERS ? c.de_cabeza(f->hd.stream_id) : stream(ses, f->hd.stream_id);
    if (!s) return 0;
    const bool fin = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (f->hd.type == NGHTTP2_HEADERS && !s->malformada) {
      if (f->headers.cat == NGHTTP2_HCAT_REQUEST && !s->campos.cabeza_completa()) s->malformada = true;
      if (f->headers.cat == NGHTTP2_HCAT_HEADERS && !fin) s->malformada = true;  // trailers end the stream
    }
    if (fin && !s->malformada && s->largo && *s->largo != s->recibido) s->malformada = true;
    if (s->malformada) {
      if (s->fase != FaseH2::cerrando) c.malformar(*s);
      return 0;
    }
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) c.revisar_cabeza(*s);
    if (fin) c.completar(*s);
    return 0;
  }

  static int al_cerrar_stream(nghttp2_session* ses, int32_t id, uint32_t, void* yo) {
    StreamH2* s = stream(ses, id);
    if (!s) return 0;
    auto& c = de(yo);
    if (c.en_cabeza_ == s) c.en_cabeza_ = nullptr;
    c.devolver_ventana(*s);
    if (c.registro_ && s->respondido)
      registrar_peticion(*c.registro_, c.cliente_, "h2c", s->peticion.metodo, s->peticion.ruta, s->respuesta.estado,
                         s->enviado, s->inicio);
    c.por_enviar_ -= s->por_enviar;
    s->por_enviar = 0;
    auto& abiertos = c.abiertos_;
    abiertos[s->indice] = abiertos.back();
    abiertos[s->indice]->indice = s->indice;
    abiertos.pop_back();
    cerrar_stream(*s);  // may free the stream
    return 0;
  }

  static ssize_t leer_cuerpo(nghttp2_session*, int32_t, uint8_t*, size_t largo, uint32_t* banderas,
                             nghttp2_data_source* fuente, void* yo) {
    auto* s = static_cast<StreamH2*>(fuente->ptr);
    const std::string_view cuerpo = s->respuesta.cuerpo_vista();
    const std::size_t n = std::min(largo, cuerpo.size() - s->enviado);
    // The bytes are copied once, by `enviar_datos`, straight into the connection's output.
    *banderas |= NGHTTP2_DATA_FLAG_NO_COPY;
    s->enviado += n;
    s->por_enviar -= n;
    auto& c = de(yo);
    c.por_enviar_ -= n;
    ++c.progreso_;
    if (s->enviado == cuerpo.size()) *banderas |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // A DATA frame of `leer_cuerpo`'s: its head, then the next `largo` bytes of the reply (no padding
  // is ever asked for).
  static int enviar_datos(nghttp2_session*, nghttp2_frame*, const uint8_t* cabeza, size_t largo,
                          nghttp2_data_source* fuente, void* yo) {
    auto* s = static_cast<StreamH2*>(fuente->ptr);
    const std::string_view cuerpo = s->respuesta.cuerpo_vista();
    std::string& salida = de(yo).salida_;
    salida.append(reinterpret_cast<const char*>(cabeza), 9);
    salida.append(cuerpo.data() + s->copiado, largo);
    s->copiado += largo;
    return 0;
  }

  static bool revisar_de(void* yo) { return de(yo).revisar(); }

  void revisar_cabeza(StreamH2& s);
  void completar(StreamH2& s);
  void rechazar(StreamH2& s, Respuesta r);
  void reiniciar(StreamH2& s, std::uint32_t codigo);
  void malformar(StreamH2& s);
  bool reiniciar_rechazados();
  void devolver_ventana(StreamH2& s);
  void equilibrar();
  bool revisar();
  void responder(StreamH2& s, Respuesta&& r);
  Tarea<void> esperar(RefStream s, Tarea<Respuesta> tarea);
  static void cerrar_stream(StreamH2& s) {
    s.abierto = false;
    soltar_stream(&s);
  }
  bool llenar();
  void escribir();
  Tarea<void> escritor();
  void cerrar();

  std::shared_ptr<Transporte<Flujo>> t_;
  Flujo& socket_;
  const Cliente cliente_;
  const Aplicacion& app_;
  spdlog::logger* const registro_ = registro_peticiones();  // nullptr: no request log
  const LimitesConexion& limites_;
  const std::size_t ventana_;  // the connection's receive window: the bodies it may hold
  nghttp2_session* sesion_ = nullptr;
  std::vector<StreamH2*> abiertos_;  // open streams, each holding the session's reference
  StreamH2* en_cabeza_ = nullptr;    // the stream whose head is being read
  std::vector<std::int32_t> rechazados_;  // refused while their request was still arriving
  std::vector<nghttp2_nv> cabeceras_;  // of the reply being submitted
  CamposConocidos conocidos_;          // request fields whose bytes passed the checks
  RutaReciente reciente_;
  std::size_t pendientes_ = 0;  // handlers still running
  std::size_t retenido_ = 0;    // body bytes held by unfinished streams
  std::size_t por_enviar_ = 0;  // reply body bytes not yet taken by nghttp2
  // Watchdog ticks (seconds) and stream progress: new streams, body bytes stored, replies made
  // ready and sent. Control frames (pings, settings, window updates) are not progress.
  std::uint32_t tic_ = 0;
  std::uint32_t tic_progreso_ = 0;
  std::uint32_t tic_escritura_ = 0;  // when the socket write under way began
  std::uint64_t progreso_ = 0;
  std::uint64_t progreso_visto_ = 0;
  bool escribiendo_ = false;
  bool en_socket_ = false;  // a socket write is under way
  bool cerrada_ = false;
  asio::steady_timer despertador_;  // wakes the reader paused behind a blocked write
  std::string salida_;
  std::size_t salida_desde_ = 0;  // what of `salida_` has been written
  bool directo_ = false;          // a socket in non-blocking mode: writes are tried at once
};

template <class Flujo>
const nghttp2_session_callbacks* ConexionH2<Flujo>::llamadas() {
  static nghttp2_session_callbacks* cb = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, al_empezar_cabeceras);
    nghttp2_session_callbacks_set_on_header_callback2(c, al_recibir_cabecera);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, al_recibir_datos);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, al_recibir_marco);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, al_cerrar_stream);
    nghttp2_session_callbacks_set_send_data_callback(c, enviar_datos);
    return c;
  }();
  return cb;
}

// The checks of the route table, once the request head is complete and before any of its body
// is stored; the limiter takes its one token here.
template <class Flujo>
void ConexionH2<Flujo>::revisar_cabeza(StreamH2& s) {
  en_cabeza_ = nullptr;
  if (s.cabeza_excedida) return rechazar(s, texto_plano(431, "Request header fields too large"));
  Peticion& p = s.peticion;
  // The route was looked up at the first regular field, if the head had one.
  auto previo = app_.previo(p.metodo, p.ruta, p.tipo_contenido, p.cliente.ipv4, s.hallada);
  if (previo.rechazo) return rechazar(s, std::move(*previo.rechazo));
  const Ruta* ruta = previo.ruta;
  if (ruta->cuerpo == Cuerpo::websocket) return rechazar(s, texto_plano(400, "WebSocket upgrade requires HTTP/1.1"));
  if (lee_cuerpo(ruta)) {
    if (s.largo && *s.largo > Aplicacion::kLimiteCuerpo) return rechazar(s, Aplicacion::rechazo_tamano());
    if (s.largo) p.cuerpo.reserve(std::min<std::uint64_t>(*s.largo, kReservaCuerpo));
  } else {
    s.descartar = true;
  }
  s.ruta = ruta;
}

// A stream we reset: nothing more of its request is kept or reaches a handler.
template <class Flujo>
void ConexionH2<Flujo>::reiniciar(StreamH2& s, std::uint32_t codigo) {
  s.descartar = true;
  s.ruta = nullptr;
  s.fase = FaseH2::cerrando;
  devolver_ventana(s);
  s.peticion.cuerpo = {};
  nghttp2_submit_rst_stream(sesion_, NGHTTP2_FLAG_NONE, s.id, codigo);
}

// A malformed request: reset with PROTOCOL_ERROR.
template <class Flujo>
void ConexionH2<Flujo>::malformar(StreamH2& s) {
  s.malformada = true;
  reiniciar(s, NGHTTP2_PROTOCOL_ERROR);
}

template <class Flujo>
void ConexionH2<Flujo>::rechazar(StreamH2& s, Respuesta r) {
  s.descartar = true;
  s.ruta = nullptr;
  devolver_ventana(s);
  s.peticion.cuerpo = {};
  responder(s, std::move(r));
  if (!s.completa) rechazados_.push_back(s.id);
}

// A reply sent before its request ended (a refusal): once it has left, the client is asked to
// stop sending, unless what it declared is left is small (dropped as it comes, as HTTP/1.1 drains
// it: some clients take the reset for a failure even after a whole reply). True when a reset was
// queued.
template <class Flujo>
bool ConexionH2<Flujo>::reiniciar_rechazados() {
  bool alguno = false;
  std::erase_if(rechazados_, [&](std::int32_t id) {
    StreamH2* s = stream(sesion_, id);
    if (!s || s->completa) return true;
    if (nghttp2_session_get_stream_local_close(sesion_, id) != 1) return false;
    if (s->largo && *s->largo <= s->recibido + kDrenajeMaximo) return true;
    nghttp2_submit_rst_stream(sesion_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    alguno = true;
    return true;
  });
  return alguno;
}

template <class Flujo>
void ConexionH2<Flujo>::devolver_ventana(StreamH2& s) {
  if (s.retenido == 0) return;
  nghttp2_session_consume_connection(sesion_, s.retenido);
  retenido_ -= s.retenido;
  s.retenido = 0;
}

template <class Flujo>
void ConexionH2<Flujo>::completar(StreamH2& s) {
  s.completa = true;
  if (!s.ruta || s.respondido || s.fase != FaseH2::peticion) return;  // refused or reset
  const Ruta* ruta = s.ruta;
  devolver_ventana(s);  // the body goes to its handler
  s.fase = FaseH2::manejador;
  Salida salida = app_.ejecutar(*ruta, s.contexto);
  if (auto* r = std::get_if<Respuesta>(&salida)) return responder(s, std::move(*r));
  ++pendientes_;
  asio::co_spawn(socket_.get_executor(), esperar(RefStream(s), std::move(std::get<Tarea<Respuesta>>(salida))),
                 asio::detached);
}

template <class Flujo>
void ConexionH2<Flujo>::equilibrar() {
  while (retenido_ > ventana_ / 2) {
    StreamH2* nuevo = nullptr;
    int con_cuerpo = 0;
    for (StreamH2* s : abiertos_) {
      if (s->retenido == 0) continue;
      ++con_cuerpo;
      if (!nuevo || s->id > nuevo->id) nuevo = s;
    }
    if (con_cuerpo < 2) return;  // one body alone never fills half the window
    reiniciar(*nuevo, NGHTTP2_REFUSED_STREAM);
  }
}

// Once a second: streams past their deadline are reset; the connection closes when its socket
// write has been blocked for `escritura`, or when it has had no open stream and no progress for
// `inactiva`.
template <class Flujo>
bool ConexionH2<Flujo>::revisar() {
  ++tic_;
  if (cerrada_) return false;
  if (progreso_ != progreso_visto_) {
    progreso_visto_ = progreso_;
    tic_progreso_ = tic_;
  }
  const auto segundos = [](std::chrono::seconds s) { return static_cast<std::uint32_t>(s.count()); };
  if (en_socket_ && tic_ - tic_escritura_ > segundos(limites_.escritura)) return false;
  bool reiniciados = false;
  for (StreamH2* s : abiertos_) {
    const std::uint32_t pasados = tic_ - s->desde;
    if ((s->fase == FaseH2::peticion && pasados > segundos(limites_.peticion)) ||
        (s->fase == FaseH2::respuesta && pasados > segundos(limites_.escritura))) {
      reiniciar(*s, NGHTTP2_CANCEL);
      reiniciados = true;
    }
  }
  if (reiniciados) escribir();
  return !(abiertos_.empty() && pendientes_ == 0 && tic_ - tic_progreso_ > segundos(limites_.inactiva));
}

template <class Flujo>
Tarea<void> ConexionH2<Flujo>::esperar(RefStream s, Tarea<Respuesta> tarea) {
  auto yo = this->shared_from_this();
  Respuesta r = co_await std::move(tarea);
  --pendientes_;
  ++progreso_;
  if (cerrada_ || !s->abierto || s->fase != FaseH2::manejador) co_return;  // the connection or the stream is gone
  responder(*s, std::move(r));
  escribir();
}

template <class Flujo>
void ConexionH2<Flujo>::responder(StreamH2& s, Respuesta&& r) {
  if (s.respondido) return;
  s.respondido = true;
  s.fase = FaseH2::respuesta;
  s.desde = tic_;
  ++progreso_;
  const bool head = s.peticion.metodo == Metodo::head;
  s.respuesta = std::move(r);
  const std::string_view cuerpo = s.respuesta.cuerpo_vista();
  std::to_chars(s.estado_txt, s.estado_txt + sizeof s.estado_txt - 1, s.respuesta.estado);
  s.largo_n = static_cast<std::size_t>(
      std::to_chars(s.largo_txt, s.largo_txt + sizeof s.largo_txt, cuerpo.size()).ptr - s.largo_txt);
  // Header values are not copied: they live in the stream, or in this thread's Date text (the
  // connection never leaves its thread), until sent.
  const std::string_view fecha = fecha_http();
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  };
  // The connection's array only grows: no allocation per reply once it holds the most headers.
  if (cabeceras_.size() < 4 + s.respuesta.extra.size()) cabeceras_.resize(4 + s.respuesta.extra.size());
  std::size_t n = 0;
  cabeceras_[n++] = nv(":status", std::string_view(s.estado_txt, 3));
  if (!s.respuesta.tipo.empty()) cabeceras_[n++] = nv("content-type", s.respuesta.tipo);
  cabeceras_[n++] = nv("content-length", std::string_view(s.largo_txt, s.largo_n));
  cabeceras_[n++] = nv("date", fecha);
  for (const auto& c : s.respuesta.extra) cabeceras_[n++] = nv(c.nombre, c.valor);
  nghttp2_data_provider proveedor{};
  proveedor.source.ptr = &s;
  proveedor.read_callback = leer_cuerpo;
  const bool con_datos = !head && !cuerpo.empty();
  if (con_datos) {
    s.por_enviar = cuerpo.size();
    por_enviar_ += cuerpo.size();
  }
  nghttp2_submit_response(sesion_, s.id, cabeceras_.data(), n, con_datos ? &proveedor : nullptr);
}

// What nghttp2 has to send, into `salida_` (at most about 64 KiB); resets for refused streams whose
// reply has left are queued and taken too. False when the session failed (the connection closes).
template <class Flujo>
bool ConexionH2<Flujo>::llenar() {
  for (;;) {
    salida_.clear();
    salida_desde_ = 0;
    for (;;) {
      const uint8_t* datos = nullptr;
      const ssize_t n = nghttp2_session_mem_send(sesion_, &datos);
      if (n < 0) {
        cerrar();
        return false;
      }
      if (n == 0) break;
      salida_.append(reinterpret_cast<const char*>(datos), static_cast<std::size_t>(n));
      if (salida_.size() >= 64 * 1024) break;
    }
    if (!rechazados_.empty() && reiniciar_rechazados() && salida_.empty()) continue;
    return true;
  }
}

// On a socket, the output is first written at once without blocking: most replies leave whole
// there, with no coroutine started for them. What the socket does not take goes to the writer.
template <class Flujo>
void ConexionH2<Flujo>::escribir() {
  if (escribiendo_ || cerrada_) return;
  if (directo_) {
    while (nghttp2_session_want_write(sesion_)) {
      if (!llenar()) return;
      if (salida_.empty()) break;
      boost::system::error_code ec;
      salida_desde_ = socket_.write_some(asio::buffer(salida_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again || (!ec && salida_desde_ < salida_.size())) break;
      if (ec) return cerrar();
    }
    if (salida_desde_ == salida_.size()) {
      if (!nghttp2_session_want_read(sesion_) && !nghttp2_session_want_write(sesion_)) cerrar();
      return;
    }
  }
  escribiendo_ = true;
  asio::co_spawn(socket_.get_executor(), escritor(), asio::detached);
}

template <class Flujo>
Tarea<void> ConexionH2<Flujo>::escritor() {
  auto yo = this->shared_from_this();
  for (;;) {
    if (salida_desde_ < salida_.size()) {
      en_socket_ = true;
      tic_escritura_ = tic_;
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(salida_) + salida_desde_, kTuplaAwaitable);
      en_socket_ = false;
      despertador_.cancel();
      if (ec) {
        cerrar();
        co_return;
      }
      salida_desde_ = salida_.size();
    }
    if (cerrada_ || !nghttp2_session_want_write(sesion_)) break;
    if (!llenar()) co_return;
    if (salida_.empty()) break;
  }
  escribiendo_ = false;
  if (!cerrada_ && !nghttp2_session_want_read(sesion_) && !nghttp2_session_want_write(sesion_)) cerrar();
}

template <class Flujo>
void ConexionH2<Flujo>::cerrar() {
  if (cerrada_) return;
  cerrada_ = true;
  despertador_.cancel();
  t_->cerrar();
}

template <class Flujo>
Tarea<void> ConexionH2<Flujo>::servir() {
  auto yo = this->shared_from_this();
  nghttp2_option* opciones = nullptr;
  nghttp2_option_new(&opciones);
  // The request checks are CamposH2's, made as each field is read (12% fewer instructions per
  // request than nghttp2's own, which look at every field again).
  nghttp2_option_set_no_http_messaging(opciones, 1);
  nghttp2_option_set_no_auto_window_update(opciones, 1);
  const int rv = nghttp2_session_server_new3(&sesion_, llamadas(), this, opciones, memoria_h2::asignador());
  nghttp2_option_del(opciones);
  if (rv != 0) co_return;
  const nghttp2_settings_entry ajustes[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
      // No priority tree (RFC 9218): replies leave in turn, and nghttp2 keeps no closed streams
      // for a tree nobody here reads (2.7% fewer instructions per request).
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  nghttp2_submit_settings(sesion_, NGHTTP2_FLAG_NONE, ajustes, std::size(ajustes));
  nghttp2_session_set_local_window_size(sesion_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(ventana_));

  // From here the streams' deadlines and stream progress decide when the connection closes.
  if constexpr (std::is_same_v<Flujo, tcp::socket>) {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);  // for the writes tried at once; asynchronous ones are unaffected
    directo_ = !ec;
  }
  Vigia& v = t_->vigia;
  v.limite = reloj::time_point::max();
  v.dueno = this;
  v.revisar = revisar_de;

  std::array<std::uint8_t, kLectura> lectura;
  auto alimentar = [&](const std::uint8_t* datos, std::size_t n) {
    const ssize_t r = nghttp2_session_mem_recv(sesion_, datos, n);
    if (r < 0) {
      cerrar();
      return false;
    }
    equilibrar();
    return true;
  };
  const auto inicial = t_->entrada.data();
  if (!alimentar(static_cast<const std::uint8_t*>(inicial.data()), inicial.size())) co_return;
  t_->entrada.consume(inicial.size());
  escribir();
  while (!cerrada_) {
    // Replies pile up behind a socket the client does not read: read nothing more meanwhile.
    while (!cerrada_ && en_socket_ && por_enviar_ > limites_.respuestas_h2) {
      despertador_.expires_at(reloj::time_point::max());
      co_await despertador_.async_wait(kTuplaAwaitable);
    }
    if (cerrada_) break;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(lectura), kTuplaAwaitable);
    if (ec) break;
    if (!alimentar(lectura.data(), n)) break;
    escribir();
    if (!nghttp2_session_want_read(sesion_) && !nghttp2_session_want_write(sesion_) && pendientes_ == 0) break;
  }
  cerrar();
}

}  // namespace

template <class Flujo>
Tarea<void> servir_h2(std::shared_ptr<Transporte<Flujo>> t, const Aplicacion& app, const LimitesConexion& limites) {
  auto c = std::make_shared<ConexionH2<Flujo>>(std::move(t), app, limites);
  co_await c->servir();
}

template Tarea<void> servir_h2(std::shared_ptr<Transporte<tcp::socket>> t, const Aplicacion& app,
                               const LimitesConexion& limites);
template Tarea<void> servir_h2(std::shared_ptr<Transporte<Memoria>> t, const Aplicacion& app,
                               const LimitesConexion& limites);

}  // namespace marco::conexion
