#include "marco/servidor.hpp"

#include <malloc.h>
#include <nghttp2/nghttp2.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "marco/http.hpp"
#include "marco/rutas.hpp"
#include "marco/texto_json.hpp"
#include "marco/websocket_servidor.hpp"

namespace marco {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using reloj = std::chrono::steady_clock;

namespace {

constexpr auto kTuplaAwaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPrefacioH2 = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kLimiteCabecerasGuardadas = 64 * 1024;
constexpr std::size_t kDrenajeMaximo = 64 * 1024;  // unread body drained to keep a connection

// Value of the Date header, formatted once per second per thread.
std::string_view fecha_http() {
  thread_local std::time_t segundo = -1;
  thread_local char texto[40];
  thread_local std::size_t largo = 0;
  const std::time_t ahora = std::time(nullptr);
  if (ahora != segundo) {
    std::tm tm{};
    gmtime_r(&ahora, &tm);
    largo = std::strftime(texto, sizeof texto, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    segundo = ahora;
  }
  return {texto, largo};
}

std::string_view razon(unsigned estado) {
  return http::obsolete_reason(static_cast<http::status>(estado));
}

Cliente cliente_de(const tcp::socket& s) {
  beast::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  Cliente c;
  if (!ec && ep.address().is_v4()) {
    c.ipv4 = ep.address().to_v4().to_uint();
    c.puerto = ep.port();
  }
  return c;
}

Respuesta texto_plano(unsigned estado, std::string_view cuerpo) {
  Respuesta r;
  r.estado = static_cast<std::uint16_t>(estado);
  r.tipo = kTipoTexto;
  r.cuerpo = std::string(cuerpo);
  return r;
}

bool lee_cuerpo(const Ruta* r) {
  return r && (r->cuerpo == Cuerpo::json || r->cuerpo == Cuerpo::json_crudo || r->cuerpo == Cuerpo::texto_utf8);
}
bool guarda_cabeceras(const Ruta* r) {
  return r && (r->cuerpo == Cuerpo::texto_utf8 || r->cuerpo == Cuerpo::websocket);
}

char minuscula(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Closes the connection's socket when a deadline passes. Ticks once a second while armed;
// the connection only moves `limite`, which costs nothing per request.
struct Vigia {
  explicit Vigia(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  reloj::time_point limite = reloj::time_point::max();
  bool terminado = false;
};

// The accepted connection, shared by its protocol coroutine and its watchdog (same loop).
struct Transporte {
  explicit Transporte(tcp::socket&& s) : socket(std::move(s)), vigia(socket.get_executor()) {}
  tcp::socket socket;
  Vigia vigia;
  Cliente cliente;
  beast::flat_buffer entrada;

  void terminar() {
    vigia.terminado = true;
    vigia.timer.cancel();
  }
  void cerrar() {
    terminar();
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

Tarea<void> vigilar(std::shared_ptr<Transporte> t) {
  Vigia& v = t->vigia;
  while (!v.terminado) {
    v.timer.expires_after(std::chrono::seconds(1));
    co_await v.timer.async_wait(kTuplaAwaitable);
    if (v.terminado) break;
    if (reloj::now() >= v.limite) {
      t->cerrar();
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// HTTP/1.1

// Beast parses; this keeps only what the route table needs, and the headers only for the
// routes that read them.
class ParserH1 final : public http::basic_parser<true> {
 public:
  ParserH1(const Aplicacion& app, Peticion& p) : app_(app), p_(p) {}

  const Ruta* ruta = nullptr;  // route for the request line, looked up early (no checks)
  bool expect_continue = false;
  bool descartar = false;  // the body is read and thrown away
  std::size_t cabeceras_guardadas = 0;
  std::string objetivo;
  std::string metodo_texto;

 private:
  void on_request_impl(http::verb, beast::string_view metodo_, beast::string_view objetivo__,
                       int, beast::error_code&) override {
    const std::string_view metodo(metodo_.data(), metodo_.size());
    const std::string_view objetivo_(objetivo__.data(), objetivo__.size());
    p_.metodo = metodo_desde(metodo);
    metodo_texto.assign(metodo);
    objetivo.assign(objetivo_);
    p_.ruta = camino_de(objetivo_);
    ruta = app_.buscar(p_.ruta, p_.metodo);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field f, beast::string_view nombre_, beast::string_view valor_,
                     beast::error_code& ec) override {
    const std::string_view nombre(nombre_.data(), nombre_.size());
    const std::string_view valor(valor_.data(), valor_.size());
    if (f == http::field::content_type) {
      if (p_.tipo_contenido.empty()) p_.tipo_contenido.assign(valor);
    } else if (f == http::field::expect) {
      if (valor.size() == 12 && minuscula(valor[0]) == '1' && beast::iequals(valor, "100-continue"))
        expect_continue = true;
    }
    if (guarda_cabeceras(ruta)) {
      cabeceras_guardadas += nombre.size() + valor.size();
      if (cabeceras_guardadas > kLimiteCabecerasGuardadas) {
        ec = http::error::header_limit;
        return;
      }
      Cabecera c;
      c.nombre.resize(nombre.size());
      for (std::size_t i = 0; i < nombre.size(); ++i) c.nombre[i] = minuscula(nombre[i]);
      c.valor.assign(valor);
      p_.cabeceras.push_back(std::move(c));
    }
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& largo, beast::error_code&) override {
    if (!descartar && largo && *largo <= Aplicacion::kLimiteCuerpo) p_.cuerpo.reserve(*largo);
  }
  std::size_t on_body_impl(beast::string_view cuerpo, beast::error_code&) override {
    if (!descartar) p_.cuerpo.append(cuerpo.data(), cuerpo.size());
    return cuerpo.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view cuerpo, beast::error_code&) override {
    if (!descartar) p_.cuerpo.append(cuerpo.data(), cuerpo.size());
    return cuerpo.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  const Aplicacion& app_;
  Peticion& p_;
};

struct ConexionH1 {
  ConexionH1(std::shared_ptr<Transporte> t_, const Aplicacion& a, const LimitesConexion& l)
      : t(std::move(t_)), socket(t->socket), entrada(t->entrada), vigia(&t->vigia), cliente(t->cliente), app(a), limites(l) {}

  std::shared_ptr<Transporte> t;
  tcp::socket& socket;
  beast::flat_buffer& entrada;
  Vigia* vigia;
  const Cliente cliente;
  const Aplicacion& app;
  const LimitesConexion& limites;
  std::string cabeza;  // reply head, reused

  // Reads more bytes into `entrada`. False: the connection is gone.
  Tarea<bool> leer_mas() {
    auto [ec, n] = co_await socket.async_read_some(entrada.prepare(16 * 1024), kTuplaAwaitable);
    if (ec) co_return false;
    entrada.commit(n);
    co_return true;
  }

  // Feeds buffered bytes to the parser until `listo` holds. False: connection gone or bad input
  // (then `error` says which).
  template <class Listo>
  Tarea<bool> alimentar(ParserH1& parser, Listo listo, beast::error_code& error) {
    while (!listo()) {
      if (entrada.size() == 0) {
        if (!co_await leer_mas()) co_return false;
        continue;
      }
      const std::size_t usados = parser.put(entrada.data(), error);
      entrada.consume(usados);
      if (error == http::error::need_more) {
        error = {};
        if (!co_await leer_mas()) co_return false;
        continue;
      }
      if (error) co_return false;
    }
    co_return true;
  }

  Tarea<bool> escribir(const Respuesta& r, bool head, bool mantener) {
    cabeza.clear();
    cabeza += "HTTP/1.1 ";
    texto_json::entero(cabeza, r.estado);
    cabeza += ' ';
    cabeza += razon(r.estado);
    cabeza += "\r\n";
    if (!r.tipo.empty()) {
      cabeza += "content-type: ";
      cabeza += r.tipo;
      cabeza += "\r\n";
    }
    const std::string_view cuerpo = r.cuerpo_vista();
    cabeza += "content-length: ";
    texto_json::entero(cabeza, cuerpo.size());
    cabeza += "\r\ndate: ";
    cabeza += fecha_http();
    cabeza += "\r\n";
    for (const auto& c : r.extra) {
      cabeza += c.nombre;
      cabeza += ": ";
      cabeza += c.valor;
      cabeza += "\r\n";
    }
    if (!mantener) cabeza += "connection: close\r\n";
    cabeza += "\r\n";
    vigia->limite = reloj::now() + limites.escritura;
    std::array<asio::const_buffer, 2> trozos = {asio::buffer(cabeza), asio::buffer(cuerpo.data(), head ? 0 : cuerpo.size())};
    auto [ec, n] = co_await asio::async_write(socket, trozos, kTuplaAwaitable);
    co_return !ec;
  }

  Tarea<void> cerrar_con(unsigned estado, std::string_view texto) {
    co_await escribir(texto_plano(estado, texto), false, false);
  }

  Tarea<void> servir();
};

Tarea<void> ConexionH1::servir() {
  for (;;) {
    Peticion peticion;
    peticion.cliente = cliente;
    ParserH1 parser(app, peticion);
    parser.header_limit(16 * 1024);
    parser.body_limit(boost::none);
    beast::error_code error;

    // The request head. Idle time before its first byte, then a limit for the whole request.
    vigia->limite = reloj::now() + limites.inactiva;
    if (entrada.size() == 0 && !co_await leer_mas()) co_return;
    vigia->limite = reloj::now() + limites.peticion;
    if (!co_await alimentar(parser, [&] { return parser.is_header_done(); }, error)) {
      if (error == http::error::header_limit)
        co_await cerrar_con(431, "Request header fields too large");
      else if (error)
        co_await cerrar_con(400, "Bad request");
      co_return;
    }

    const bool head = peticion.metodo == Metodo::head;
    auto previo = app.previo(peticion.metodo, peticion.ruta, peticion.tipo_contenido, peticion.cliente.ipv4);
    const auto largo = parser.content_length();
    bool mantener = parser.keep_alive();

    // A request the table refuses, or whose body its route never reads: drain a small body to
    // keep the connection, otherwise answer and close.
    const bool sin_lectura = previo.rechazo || !lee_cuerpo(previo.ruta);
    if (sin_lectura && !parser.is_done()) {
      if (previo.ruta && previo.ruta->cuerpo == Cuerpo::websocket && parser.upgrade()) {
        // handled below
      } else if (parser.chunked() || !largo || *largo > kDrenajeMaximo || parser.expect_continue) {
        mantener = false;
      } else {
        parser.descartar = true;
        if (!co_await alimentar(parser, [&] { return parser.is_done(); }, error)) {
          if (error) co_await cerrar_con(400, "Bad request");
          co_return;
        }
      }
    }

    if (previo.rechazo) {
      if (!co_await escribir(*previo.rechazo, head, mantener) || !mantener) co_return;
      continue;
    }
    const Ruta& ruta = *previo.ruta;

    if (ruta.cuerpo == Cuerpo::websocket) {
      // An open WebSocket has no idle limit: the watchdog stops here.
      t->terminar();
      co_await atender_websocket(std::move(socket), peticion, parser.objetivo, parser.metodo_texto, ruta.ws);
      co_return;
    }

    if (lee_cuerpo(&ruta) && !parser.is_done()) {
      if (largo && *largo > Aplicacion::kLimiteCuerpo) {
        co_await escribir(Aplicacion::rechazo_tamano(), false, false);
        co_return;
      }
      parser.body_limit(Aplicacion::kLimiteCuerpo);
      if (parser.expect_continue) {
        static constexpr std::string_view kContinuar = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinuar), kTuplaAwaitable);
        if (ec) co_return;
      }
      if (!co_await alimentar(parser, [&] { return parser.is_done(); }, error)) {
        if (error == http::error::body_limit)
          co_await escribir(Aplicacion::rechazo_tamano(), false, false);
        else if (error)
          co_await cerrar_con(400, "Bad request");
        co_return;
      }
    }

    // The handler: no read deadline while it runs (its own limits apply).
    vigia->limite = reloj::time_point::max();
    Contexto contexto{peticion, nullptr};
    Salida salida = app.ejecutar(ruta, contexto);
    Respuesta respuesta;
    if (auto* r = std::get_if<Respuesta>(&salida)) {
      respuesta = std::move(*r);
    } else {
      try {
        respuesta = co_await std::move(std::get<Tarea<Respuesta>>(salida));
      } catch (const std::exception& e) {
        spdlog::error("handler {} {} failed: {}", nombre(ruta.metodo), ruta.camino, e.what());
        respuesta = Respuesta{500, {}, {}, {}, {}};
      }
    }
    if (!co_await escribir(respuesta, head, mantener) || !mantener) co_return;
  }
}

Tarea<void> servir_h1(std::shared_ptr<Transporte> t, const Aplicacion& app, const LimitesConexion& limites) {
  ConexionH1 c(t, app, limites);
  co_await c.servir();
  if (!t->socket.is_open()) co_return;
  // Lingering close: a client still sending a body we refused would otherwise get a reset
  // that destroys the reply it has not read yet.
  beast::error_code ec;
  t->socket.shutdown(tcp::socket::shutdown_send, ec);
  t->vigia.limite = reloj::now() + std::chrono::seconds(2);
  std::size_t descartados = 0;
  while (descartados < 8 * 1024 * 1024) {
    auto [e, n] = co_await t->socket.async_read_some(t->entrada.prepare(64 * 1024), kTuplaAwaitable);
    if (e) break;
    descartados += n;
  }
  t->cerrar();
}

// ---------------------------------------------------------------------------------------------
// HTTP/2 (cleartext, prior knowledge), through an nghttp2 server session fed from the socket.

// nghttp2 allocates and frees many small blocks per stream; a per-thread free list per size
// class (16-byte steps up to 1 KiB) turns most of them into a pointer swap. A connection lives on
// one thread, so blocks normally return to the list they came from; a block freed on another
// thread simply joins that thread's list.
namespace memoria_h2 {

constexpr std::size_t kPaso = 16, kClases = 64, kCabecera = 16;

struct Libre {
  Libre* siguiente;
};

struct Listas {
  std::array<Libre*, kClases> cabeza{};
  ~Listas() {
    for (Libre* l : cabeza) {
      while (l) {
        Libre* s = l->siguiente;
        std::free(l);
        l = s;
      }
    }
  }
};

Listas& listas() {
  thread_local Listas l;
  return l;
}

// The block's class (or kClases for a plain malloc) sits in the 16 bytes before it.
void* pedir(std::size_t n, void*) {
  const std::size_t clase = n == 0 ? 0 : (n - 1) / kPaso;
  if (clase >= kClases) {
    auto* b = static_cast<unsigned char*>(std::malloc(n + kCabecera));
    if (!b) return nullptr;
    *reinterpret_cast<std::size_t*>(b) = kClases;
    return b + kCabecera;
  }
  Libre*& cabeza = listas().cabeza[clase];
  unsigned char* b;
  if (cabeza) {
    b = reinterpret_cast<unsigned char*>(cabeza);
    cabeza = cabeza->siguiente;
  } else {
    b = static_cast<unsigned char*>(std::malloc((clase + 1) * kPaso + kCabecera));
    if (!b) return nullptr;
  }
  *reinterpret_cast<std::size_t*>(b) = clase;
  return b + kCabecera;
}

void soltar(void* p, void*) {
  if (!p) return;
  auto* b = static_cast<unsigned char*>(p) - kCabecera;
  const std::size_t clase = *reinterpret_cast<std::size_t*>(b);
  if (clase >= kClases) return std::free(b);
  auto* l = reinterpret_cast<Libre*>(b);
  l->siguiente = listas().cabeza[clase];
  listas().cabeza[clase] = l;
}

void* pedir_ceros(std::size_t cuantos, std::size_t tam, void* u) {
  const std::size_t n = cuantos * tam;
  if (tam != 0 && n / tam != cuantos) return nullptr;
  void* p = pedir(n, u);
  if (p) std::memset(p, 0, n);
  return p;
}

void* cambiar(void* p, std::size_t n, void* u) {
  if (!p) return pedir(n, u);
  auto* b = static_cast<unsigned char*>(p) - kCabecera;
  const std::size_t clase = *reinterpret_cast<std::size_t*>(b);
  if (clase < kClases && n <= (clase + 1) * kPaso) return p;
  void* nuevo = pedir(n, u);
  if (!nuevo) return nullptr;
  // A plain-malloc block holds at least n bytes only if it grew; copy what the old one held.
  const std::size_t viejo = clase < kClases ? (clase + 1) * kPaso : malloc_usable_size(b) - kCabecera;
  std::memcpy(nuevo, p, std::min(viejo, n));
  soltar(p, u);
  return nuevo;
}

// The same lists for the connection's own per-stream objects.
template <class T>
struct Asignador {
  using value_type = T;
  Asignador() = default;
  template <class U>
  Asignador(const Asignador<U>&) {}
  T* allocate(std::size_t n) {
    void* p = pedir(n * sizeof(T), nullptr);
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { soltar(p, nullptr); }
  template <class U>
  bool operator==(const Asignador<U>&) const { return true; }
};

nghttp2_mem* asignador() {
  static nghttp2_mem m{nullptr, pedir, soltar, pedir_ceros, cambiar};
  return &m;
}

}  // namespace memoria_h2

// One request stream. The session owns it while the stream is open (`propio`, released when
// nghttp2 closes the stream); a handler still running for it holds it too. The reply lives here
// until nghttp2 has sent it.
struct StreamH2 {
  std::int32_t id = 0;
  Peticion peticion;
  Contexto contexto{peticion, nullptr};
  std::shared_ptr<StreamH2> propio;
  std::size_t indice = 0;  // in the connection's list of open streams
  signed char guardar = -1;  // store the regular headers? decided at the first of them
  std::size_t cabeceras = 0;
  bool cuerpo_excedido = false;
  bool respondido = false;
  Respuesta respuesta;
  std::size_t enviado = 0;
  char estado_txt[8] = {};
  char largo_txt[24] = {};
  std::size_t largo_n = 0;
};

class ConexionH2 : public std::enable_shared_from_this<ConexionH2> {
 public:
  ConexionH2(std::shared_ptr<Transporte> t, const Aplicacion& a, const LimitesConexion& l)
      : t_(std::move(t)), socket_(t_->socket), vigia_(&t_->vigia), cliente_(t_->cliente), app_(a), limites_(l) {
    fecha_.reserve(64);  // replies point at it: it must never move
  }
  ~ConexionH2() {
    // Streams still open when the connection goes are released here.
    for (StreamH2* s : abiertos_) s->propio.reset();
    if (sesion_) nghttp2_session_del(sesion_);
  }

  Tarea<void> servir();

 private:
  static const nghttp2_session_callbacks* llamadas();
  static ConexionH2& de(void* p) { return *static_cast<ConexionH2*>(p); }
  static StreamH2* stream(nghttp2_session* ses, std::int32_t id) {
    return static_cast<StreamH2*>(nghttp2_session_get_stream_user_data(ses, id));
  }

  static int al_empezar_cabeceras(nghttp2_session*, const nghttp2_frame* f, void* yo) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = de(yo);
    auto s = std::allocate_shared<StreamH2>(memoria_h2::Asignador<StreamH2>{});
    s->id = f->hd.stream_id;
    s->peticion.cliente = c.cliente_;
    s->indice = c.abiertos_.size();
    c.abiertos_.push_back(s.get());
    nghttp2_session_set_stream_user_data(c.sesion_, s->id, s.get());
    s->propio = std::move(s);
    return 0;
  }

  static int al_recibir_cabecera(nghttp2_session* ses, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                                 const uint8_t* v, size_t vl, uint8_t, void* yo) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    StreamH2* s = stream(ses, f->hd.stream_id);
    if (!s) return 0;
    const std::string_view nombre(reinterpret_cast<const char*>(n), nl);
    const std::string_view valor(reinterpret_cast<const char*>(v), vl);
    Peticion& p = s->peticion;
    if (nombre.starts_with(':')) {
      if (nombre == ":method")
        p.metodo = metodo_desde(valor);
      else if (nombre == ":path")
        p.ruta = camino_de(valor);
      return 0;
    }
    if (nombre == "content-type" && p.tipo_contenido.empty()) p.tipo_contenido.assign(valor);
    // Pseudo-headers come first, so the route is known by now.
    if (s->guardar < 0) s->guardar = guarda_cabeceras(de(yo).app_.buscar(p.ruta, p.metodo)) ? 1 : 0;
    if (s->guardar) {
      s->cabeceras += nl + vl;
      if (s->cabeceras > kLimiteCabecerasGuardadas) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      p.cabeceras.push_back({std::string(nombre), std::string(valor)});
    }
    return 0;
  }

  static int al_recibir_datos(nghttp2_session* ses, uint8_t, int32_t id, const uint8_t* d, size_t n, void*) {
    StreamH2* s = stream(ses, id);
    if (!s || s->cuerpo_excedido) return 0;
    std::string& cuerpo = s->peticion.cuerpo;
    if (cuerpo.size() + n > Aplicacion::kLimiteCuerpo) {
      s->cuerpo_excedido = true;
      cuerpo.clear();
      cuerpo.shrink_to_fit();
      return 0;
    }
    cuerpo.append(reinterpret_cast<const char*>(d), n);
    return 0;
  }

  static int al_recibir_marco(nghttp2_session* ses, const nghttp2_frame* f, void* yo) {
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (StreamH2* s = stream(ses, f->hd.stream_id)) de(yo).procesar(*s);
    }
    return 0;
  }

  static int al_cerrar_stream(nghttp2_session* ses, int32_t id, uint32_t, void* yo) {
    StreamH2* s = stream(ses, id);
    if (!s) return 0;
    auto& abiertos = de(yo).abiertos_;
    abiertos[s->indice] = abiertos.back();
    abiertos[s->indice]->indice = s->indice;
    abiertos.pop_back();
    s->propio.reset();  // may free the stream
    return 0;
  }

  static ssize_t leer_cuerpo(nghttp2_session*, int32_t, uint8_t* buf, size_t largo, uint32_t* banderas,
                             nghttp2_data_source* fuente, void*) {
    auto* s = static_cast<StreamH2*>(fuente->ptr);
    const std::string_view cuerpo = s->respuesta.cuerpo_vista();
    const std::size_t n = std::min(largo, cuerpo.size() - s->enviado);
    std::memcpy(buf, cuerpo.data() + s->enviado, n);
    s->enviado += n;
    if (s->enviado == cuerpo.size()) *banderas |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void procesar(StreamH2& s);
  void responder(StreamH2& s, Respuesta r);
  Tarea<void> esperar(std::shared_ptr<StreamH2> s, const Ruta* ruta, Tarea<Respuesta> tarea);
  void escribir();
  Tarea<void> escritor();
  void cerrar();

  std::shared_ptr<Transporte> t_;
  tcp::socket& socket_;
  Vigia* vigia_;
  const Cliente cliente_;
  const Aplicacion& app_;
  const LimitesConexion& limites_;
  nghttp2_session* sesion_ = nullptr;
  std::vector<StreamH2*> abiertos_;  // open streams, owned through their `propio`
  std::string fecha_;                // Date of the replies being sent
  std::size_t pendientes_ = 0;  // handlers still running
  bool escribiendo_ = false;
  bool cerrada_ = false;
  std::string salida_;
};

const nghttp2_session_callbacks* ConexionH2::llamadas() {
  static nghttp2_session_callbacks* cb = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, al_empezar_cabeceras);
    nghttp2_session_callbacks_set_on_header_callback(c, al_recibir_cabecera);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, al_recibir_datos);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, al_recibir_marco);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, al_cerrar_stream);
    return c;
  }();
  return cb;
}

void ConexionH2::procesar(StreamH2& s) {
  Peticion& p = s.peticion;
  auto previo = app_.previo(p.metodo, p.ruta, p.tipo_contenido, p.cliente.ipv4);
  if (previo.rechazo) return responder(s, std::move(*previo.rechazo));
  const Ruta* ruta = previo.ruta;
  if (lee_cuerpo(ruta)) {
    if (s.cuerpo_excedido) return responder(s, Aplicacion::rechazo_tamano());
  } else {
    p.cuerpo.clear();
  }
  if (ruta->cuerpo == Cuerpo::websocket)
    return responder(s, texto_plano(400, "WebSocket upgrade requires HTTP/1.1"));

  Salida salida = app_.ejecutar(*ruta, s.contexto);
  if (auto* r = std::get_if<Respuesta>(&salida)) return responder(s, std::move(*r));
  // While a handler runs the connection is busy, not idle.
  ++pendientes_;
  vigia_->limite = reloj::time_point::max();
  asio::co_spawn(socket_.get_executor(), esperar(s.propio, ruta, std::move(std::get<Tarea<Respuesta>>(salida))),
                 asio::detached);
}

Tarea<void> ConexionH2::esperar(std::shared_ptr<StreamH2> s, const Ruta* ruta, Tarea<Respuesta> tarea) {
  auto yo = shared_from_this();
  Respuesta r;
  try {
    r = co_await std::move(tarea);
  } catch (const std::exception& e) {
    spdlog::error("handler {} {} failed: {}", nombre(ruta->metodo), ruta->camino, e.what());
    r = Respuesta{500, {}, {}, {}, {}};
  }
  if (--pendientes_ == 0) vigia_->limite = reloj::now() + limites_.inactiva;
  if (cerrada_ || !s->propio) co_return;  // the connection or the stream is gone
  responder(*s, std::move(r));
  escribir();
}

void ConexionH2::responder(StreamH2& s, Respuesta r) {
  if (s.respondido) return;
  s.respondido = true;
  const bool head = s.peticion.metodo == Metodo::head;
  s.respuesta = std::move(r);
  const std::string_view cuerpo = s.respuesta.cuerpo_vista();
  std::to_chars(s.estado_txt, s.estado_txt + sizeof s.estado_txt - 1, s.respuesta.estado);
  s.largo_n = static_cast<std::size_t>(
      std::to_chars(s.largo_txt, s.largo_txt + sizeof s.largo_txt, cuerpo.size()).ptr - s.largo_txt);
  // Header values are not copied: they live in the stream and the connection until sent.
  fecha_.assign(fecha_http());
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  };
  std::array<nghttp2_nv, 12> cabeceras;
  std::size_t n = 0;
  cabeceras[n++] = nv(":status", std::string_view(s.estado_txt, 3));
  if (!s.respuesta.tipo.empty()) cabeceras[n++] = nv("content-type", s.respuesta.tipo);
  cabeceras[n++] = nv("content-length", std::string_view(s.largo_txt, s.largo_n));
  cabeceras[n++] = nv("date", fecha_);
  for (const auto& c : s.respuesta.extra)
    if (n < cabeceras.size()) cabeceras[n++] = nv(c.nombre, c.valor);
  nghttp2_data_provider proveedor{};
  proveedor.source.ptr = &s;
  proveedor.read_callback = leer_cuerpo;
  const bool con_datos = !head && !cuerpo.empty();
  nghttp2_submit_response(sesion_, s.id, cabeceras.data(), n, con_datos ? &proveedor : nullptr);
}

void ConexionH2::escribir() {
  if (escribiendo_ || cerrada_) return;
  escribiendo_ = true;
  asio::co_spawn(socket_.get_executor(), escritor(), asio::detached);
}

Tarea<void> ConexionH2::escritor() {
  auto yo = shared_from_this();
  while (!cerrada_ && nghttp2_session_want_write(sesion_)) {
    salida_.clear();
    for (;;) {
      const uint8_t* datos = nullptr;
      const ssize_t n = nghttp2_session_mem_send(sesion_, &datos);
      if (n < 0) {
        cerrar();
        co_return;
      }
      if (n == 0) break;
      salida_.append(reinterpret_cast<const char*>(datos), static_cast<std::size_t>(n));
      if (salida_.size() >= 64 * 1024) break;
    }
    if (salida_.empty()) break;
    if (pendientes_ == 0) vigia_->limite = reloj::now() + limites_.escritura;
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(salida_), kTuplaAwaitable);
    if (ec) {
      cerrar();
      co_return;
    }
    if (pendientes_ == 0) vigia_->limite = reloj::now() + limites_.inactiva;
  }
  escribiendo_ = false;
  if (!cerrada_ && !nghttp2_session_want_read(sesion_) && !nghttp2_session_want_write(sesion_)) cerrar();
}

void ConexionH2::cerrar() {
  if (cerrada_) return;
  cerrada_ = true;
  t_->cerrar();
}

Tarea<void> ConexionH2::servir() {
  auto yo = shared_from_this();
  nghttp2_option* opciones = nullptr;
  nghttp2_option_new(&opciones);
  nghttp2_option_set_no_http_messaging(opciones, 0);
  const int rv = nghttp2_session_server_new3(&sesion_, llamadas(), this, opciones, memoria_h2::asignador());
  nghttp2_option_del(opciones);
  if (rv != 0) co_return;
  const nghttp2_settings_entry ajustes[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
  };
  nghttp2_submit_settings(sesion_, NGHTTP2_FLAG_NONE, ajustes, std::size(ajustes));
  nghttp2_session_set_local_window_size(sesion_, NGHTTP2_FLAG_NONE, 0, 16 << 20);

  vigia_->limite = reloj::now() + limites_.inactiva;

  std::array<std::uint8_t, 16 * 1024> lectura;
  auto alimentar = [&](const std::uint8_t* datos, std::size_t n) {
    const ssize_t r = nghttp2_session_mem_recv(sesion_, datos, n);
    if (r < 0) {
      cerrar();
      return false;
    }
    return true;
  };
  const auto inicial = t_->entrada.data();
  if (!alimentar(static_cast<const std::uint8_t*>(inicial.data()), inicial.size())) co_return;
  t_->entrada.consume(inicial.size());
  escribir();
  while (!cerrada_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(lectura), kTuplaAwaitable);
    if (ec) break;
    if (pendientes_ == 0) vigia_->limite = reloj::now() + limites_.inactiva;
    if (!alimentar(lectura.data(), n)) break;
    escribir();
    if (!nghttp2_session_want_read(sesion_) && !nghttp2_session_want_write(sesion_) && pendientes_ == 0) break;
  }
  cerrar();
}

Tarea<void> servir_h2(std::shared_ptr<Transporte> t, const Aplicacion& app, const LimitesConexion& limites) {
  auto c = std::make_shared<ConexionH2>(std::move(t), app, limites);
  co_await c->servir();
}

// ---------------------------------------------------------------------------------------------

Tarea<void> atender(tcp::socket socket, std::shared_ptr<const Aplicacion> app, const LimitesConexion& limites) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto t = std::make_shared<Transporte>(std::move(socket));
  t->cliente = cliente_de(t->socket);
  t->vigia.limite = reloj::now() + limites.inactiva;
  asio::co_spawn(t->socket.get_executor(), vigilar(t), asio::detached);
  // Read until the bytes match the HTTP/2 preface or diverge from it.
  for (;;) {
    const std::string_view visto(static_cast<const char*>(t->entrada.data().data()), t->entrada.size());
    const std::size_t comparar = std::min(visto.size(), kPrefacioH2.size());
    if (visto.substr(0, comparar) != kPrefacioH2.substr(0, comparar)) break;  // HTTP/1.1
    if (visto.size() >= kPrefacioH2.size()) {
      co_await servir_h2(std::move(t), *app, limites);
      co_return;
    }
    auto [err, n] = co_await t->socket.async_read_some(t->entrada.prepare(16 * 1024), kTuplaAwaitable);
    if (err) {
      t->cerrar();
      co_return;
    }
    t->entrada.commit(n);
  }
  co_await servir_h1(std::move(t), *app, limites);
}

}  // namespace

struct Servidor::Impl {
  Impl(Runtime& r, std::shared_ptr<const Aplicacion> a, LimitesConexion l)
      : runtime(r), app(std::move(a)), limites(l), aceptor(r.contexto()) {}
  Runtime& runtime;
  std::shared_ptr<const Aplicacion> app;
  LimitesConexion limites;
  tcp::acceptor aceptor;
};

Servidor::Servidor(Runtime& runtime, std::shared_ptr<const Aplicacion> app, LimitesConexion limites)
    : impl_(std::make_unique<Impl>(runtime, std::move(app), limites)) {}

Servidor::~Servidor() = default;

Resultado<std::uint16_t> Servidor::abrir(std::uint16_t puerto) {
  beast::error_code ec;
  auto& a = impl_->aceptor;
  const tcp::endpoint ep(asio::ip::address_v4::any(), puerto);
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fallo{ec.message()};
  return a.local_endpoint().port();
}

namespace {

Tarea<void> aceptar(tcp::acceptor& aceptor, Runtime& runtime, std::shared_ptr<const Aplicacion> app,
                    const LimitesConexion& limites) {
  asio::io_context& ioc = runtime.contexto();
  for (;;) {
    // The connection lives on one loop, run by one thread: its coroutines need no strand.
    auto [ec, socket] = co_await aceptor.async_accept(runtime.siguiente(), kTuplaAwaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      spdlog::error("accept: {}", ec.message());
      // Out of descriptors and the like: give the process a moment instead of spinning.
      asio::steady_timer pausa(ioc, std::chrono::milliseconds(50));
      co_await pausa.async_wait(kTuplaAwaitable);
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, atender(std::move(socket), app, limites), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        spdlog::error("connection: {}", x.what());
      }
    });
  }
}

}  // namespace

void Servidor::servir() {
  asio::co_spawn(impl_->runtime.contexto(),
                 aceptar(impl_->aceptor, impl_->runtime, impl_->app, impl_->limites),
                 asio::detached);
}

}  // namespace marco
