#include "marco/servidor.hpp"

#include <malloc.h>
#include <nghttp2/nghttp2.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "marco/ascii.hpp"
#include "marco/consola.hpp"
#include "marco/http.hpp"
#include "marco/rutas.hpp"
#include "marco/servidor_memoria.hpp"
#include "marco/texto_json.hpp"
#include "marco/websocket_servidor.hpp"

namespace marco {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using reloj = std::chrono::steady_clock;

std::size_t tope_conexiones(std::uint64_t limite_ficheros) {
  const std::uint64_t reserva = std::max<std::uint64_t>(256, limite_ficheros / 4);
  if (limite_ficheros <= reserva) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(limite_ficheros - reserva, std::uint64_t{1} << 30));
}

namespace {

constexpr auto kTuplaAwaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPrefacioH2 = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kLimiteCabeza = 16 * 1024;              // request head (h2c: header fields)
constexpr std::size_t kLimiteCabecerasGuardadas = 64 * 1024;
constexpr std::size_t kEntradaMaxima = 32 * 1024;             // bytes read and not yet parsed
constexpr std::size_t kLectura = 16 * 1024;
constexpr std::size_t kDrenajeMaximo = 64 * 1024;  // unread body drained to keep a connection
constexpr std::size_t kReservaCuerpo = 64 * 1024;  // room made for a declared body before it comes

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

std::string_view recortar(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Is the last coding of a Transfer-Encoding value "chunked"? Empty list elements are skipped.
bool termina_en_chunked(std::string_view valor) {
  std::string_view ultima;
  while (!valor.empty()) {
    const auto coma = valor.find(',');
    const auto elemento = recortar(valor.substr(0, coma));
    if (!elemento.empty()) ultima = elemento;
    if (coma == std::string_view::npos) break;
    valor.remove_prefix(coma + 1);
  }
  return igual_sin_caso(ultima, "chunked");
}

// The two kinds of stream a connection runs on: a socket, or memory (fuzzing).
using Memoria = beast::test::stream;

template <class Socket>
Cliente cliente_de(const Socket& s) {
  beast::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  Cliente c;
  if (!ec && ep.address().is_v4()) {
    c.ipv4 = ep.address().to_v4().to_uint();
    c.puerto = ep.port();
  }
  return c;
}

void cerrar_flujo(tcp::socket& s) {
  beast::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}
void cerrar_flujo(Memoria& s) { s.close(); }
void cerrar_envio(tcp::socket& s) {
  beast::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
}
void cerrar_envio(Memoria& s) { s.close(); }
bool abierto(const tcp::socket& s) { return s.is_open(); }
bool abierto(const Memoria&) { return true; }

// ---------------------------------------------------------------------------------------------
// Open connections per source address and in all. The accept loop takes a place for each new
// connection; the connection gives it back when it ends, on whatever thread that is.

class Plazas {
 public:
  Plazas(std::size_t por_direccion, std::size_t total) : por_direccion_(por_direccion), total_(total) {}

  // A place for a connection from `ip`; false when a cap is reached (the first time each cap is
  // reached, a console line says so).
  bool tomar(std::uint32_t ip) {
    std::string aviso;
    {
      std::lock_guard g(m_);
      if (abiertas_ >= total_) {
        if (!avisado_total_) {
          avisado_total_ = true;
          aviso = "[unificado] tope de " + std::to_string(total_) +
                  " conexiones abiertas alcanzado; las demás se cierran al aceptarlas";
        }
      } else if (auto& n = por_ip_[ip]; n >= por_direccion_) {
        if (!avisado_direccion_) {
          avisado_direccion_ = true;
          aviso = "[unificado] tope de " + std::to_string(por_direccion_) +
                  " conexiones por dirección alcanzado (" + Cliente{ip, 0}.ip() +
                  "); las demás se cierran al aceptarlas";
        }
      } else {
        ++n;
        ++abiertas_;
        return true;
      }
    }
    if (!aviso.empty()) linea_error(aviso);
    return false;
  }

  void soltar(std::uint32_t ip) {
    std::lock_guard g(m_);
    --abiertas_;
    auto it = por_ip_.find(ip);
    if (it != por_ip_.end() && --it->second == 0) por_ip_.erase(it);
  }

 private:
  const std::size_t por_direccion_;
  const std::size_t total_;
  std::mutex m_;
  // State below is protected by m_.
  std::unordered_map<std::uint32_t, std::size_t> por_ip_;
  std::size_t abiertas_ = 0;
  bool avisado_direccion_ = false;
  bool avisado_total_ = false;
};

// One connection's place, given back when the connection's transport goes.
class Plaza {
 public:
  Plaza() = default;
  Plaza(std::shared_ptr<Plazas> p, std::uint32_t ip) : plazas_(std::move(p)), ip_(ip) {}
  Plaza(Plaza&& o) noexcept : plazas_(std::move(o.plazas_)), ip_(o.ip_) {}
  Plaza& operator=(Plaza&&) = delete;
  ~Plaza() {
    if (plazas_) plazas_->soltar(ip_);
  }

 private:
  std::shared_ptr<Plazas> plazas_;
  std::uint32_t ip_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Closes the connection when a deadline passes. Ticks once a second while armed; the connection
// only moves `limite`, which costs nothing per request. An h2c connection, whose streams have
// deadlines of their own, checks them in `revisar` (false: close now).
struct Vigia {
  explicit Vigia(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  reloj::time_point limite = reloj::time_point::max();
  bool terminado = false;
  bool (*revisar)(void*) = nullptr;
  void* dueno = nullptr;
};

// The accepted connection, shared by its protocol coroutine and its watchdog (same loop).
template <class Flujo>
struct Transporte {
  Transporte(Flujo&& s, Plaza&& p) : plaza(std::move(p)), socket(std::move(s)), vigia(socket.get_executor()) {}
  Plaza plaza;  // given back last, once the socket is closed
  Flujo socket;
  Vigia vigia;
  Cliente cliente;
  beast::flat_buffer entrada{kEntradaMaxima};

  void terminar() {
    vigia.terminado = true;
    vigia.timer.cancel();
  }
  void cerrar() {
    terminar();
    cerrar_flujo(socket);
  }
};

template <class Flujo>
Tarea<void> vigilar(std::shared_ptr<Transporte<Flujo>> t) {
  Vigia& v = t->vigia;
  while (!v.terminado) {
    v.timer.expires_after(std::chrono::seconds(1));
    co_await v.timer.async_wait(kTuplaAwaitable);
    if (v.terminado) break;
    if ((v.revisar && !v.revisar(v.dueno)) || reloj::now() >= v.limite) {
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
      if (valor.size() == 12 && minuscula(valor[0]) == '1' && igual_sin_caso(valor, "100-continue"))
        expect_continue = true;
    } else if (f == http::field::transfer_encoding) {
      transferencia_ = true;
      chunked_al_final_ = termina_en_chunked(valor);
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
  // A body whose last transfer coding is not chunked has no length that can be trusted: the
  // request is refused, never read as a body-less request followed by another.
  void on_header_impl(beast::error_code& ec) override {
    if (transferencia_ && !chunked_al_final_) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& largo, beast::error_code&) override {
    if (!descartar && largo && *largo <= Aplicacion::kLimiteCuerpo)
      p_.cuerpo.reserve(std::min<std::uint64_t>(*largo, kReservaCuerpo));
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
  bool transferencia_ = false;
  bool chunked_al_final_ = false;
};

template <class Flujo>
struct ConexionH1 {
  ConexionH1(std::shared_ptr<Transporte<Flujo>> t_, const Aplicacion& a, const LimitesConexion& l)
      : t(std::move(t_)), socket(t->socket), entrada(t->entrada), vigia(&t->vigia), cliente(t->cliente), app(a), limites(l) {}

  std::shared_ptr<Transporte<Flujo>> t;
  Flujo& socket;
  beast::flat_buffer& entrada;
  Vigia* vigia;
  const Cliente cliente;
  const Aplicacion& app;
  const LimitesConexion& limites;
  std::string cabeza;  // reply head, reused

  // Reads more bytes into `entrada`. False: the connection is gone, or the input buffer is full
  // (then `error` is buffer_overflow: a line or a head without end).
  Tarea<bool> leer_mas(beast::error_code& error) {
    const std::size_t libre = entrada.max_size() - entrada.size();
    if (libre == 0) {
      error = http::error::buffer_overflow;
      co_return false;
    }
    auto [ec, n] = co_await socket.async_read_some(entrada.prepare(std::min(kLectura, libre)), kTuplaAwaitable);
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
        if (!co_await leer_mas(error)) co_return false;
        continue;
      }
      const std::size_t usados = parser.put(entrada.data(), error);
      entrada.consume(usados);
      if (error == http::error::need_more) {
        error = {};
        if (!co_await leer_mas(error)) co_return false;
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

template <class Flujo>
Tarea<void> ConexionH1<Flujo>::servir() {
  for (;;) {
    Peticion peticion;
    peticion.cliente = cliente;
    ParserH1 parser(app, peticion);
    parser.header_limit(kLimiteCabeza);
    parser.body_limit(boost::none);
    beast::error_code error;

    // The request head. Idle time before its first byte, then a limit for the whole request.
    vigia->limite = reloj::now() + limites.inactiva;
    if (entrada.size() == 0 && !co_await leer_mas(error)) co_return;
    vigia->limite = reloj::now() + limites.peticion;
    if (!co_await alimentar(parser, [&] { return parser.is_header_done(); }, error)) {
      if (error == http::error::header_limit || error == http::error::buffer_overflow)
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
      if constexpr (std::is_same_v<Flujo, tcp::socket>) {
        // An open WebSocket has no idle limit: the watchdog stops here. Its own watchdog drops a
        // client that reads nothing while data waits for it.
        t->terminar();
        co_await atender_websocket(std::move(socket), peticion, parser.objetivo, parser.metodo_texto, ruta.ws,
                                   limites.escritura);
      }
      co_return;  // in memory there is no socket to upgrade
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

template <class Flujo>
Tarea<void> servir_h1(std::shared_ptr<Transporte<Flujo>> t, const Aplicacion& app, const LimitesConexion& limites) {
  ConexionH1<Flujo> c(t, app, limites);
  co_await c.servir();
  if (!abierto(t->socket)) co_return;
  // Lingering close: a client still sending a body we refused would otherwise get a reset
  // that destroys the reply it has not read yet.
  cerrar_envio(t->socket);
  t->vigia.limite = reloj::now() + std::chrono::seconds(2);
  std::array<char, kLectura> basura;
  std::size_t descartados = 0;
  while (descartados < 8 * 1024 * 1024) {
    auto [e, n] = co_await t->socket.async_read_some(asio::buffer(basura), kTuplaAwaitable);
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

// Under AddressSanitizer every block is a plain malloc, so that a use after free is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kListas = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kListas = false;
#else
constexpr bool kListas = true;
#endif
#else
constexpr bool kListas = true;
#endif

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
  if (clase >= kClases || !kListas) {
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

// Where a stream stands, for its deadline.
enum class FaseH2 : std::uint8_t {
  peticion,   // the request is arriving: `peticion` from its first frame to its last
  manejador,  // its handler runs: no deadline (the handler's own limits apply)
  respuesta,  // its reply is ready: `escritura` for it to leave
  cerrando,   // reset by us, waiting for nghttp2 to close it
};

// One request stream. The session owns it while the stream is open (`propio`, released when
// nghttp2 closes the stream); a handler still running for it holds it too. The reply lives here
// until nghttp2 has sent it.
struct StreamH2 {
  std::int32_t id = 0;
  Peticion peticion;
  Contexto contexto{peticion, nullptr};
  std::shared_ptr<StreamH2> propio;
  std::size_t indice = 0;     // in the connection's list of open streams
  const Ruta* ruta = nullptr; // once the head passed the route table's checks
  FaseH2 fase = FaseH2::peticion;
  std::uint32_t desde = 0;    // watchdog tick at which the phase began
  signed char guardar = -1;   // store the regular headers? decided at the first of them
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
  std::size_t enviado = 0;
  char estado_txt[8] = {};
  char largo_txt[24] = {};
  std::size_t largo_n = 0;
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
        despertador_(socket_.get_executor()) {
    fecha_.reserve(64);  // replies point at it: it must never move
  }
  ~ConexionH2() {
    t_->vigia.revisar = nullptr;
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
    // Replies already waiting are enough for this connection: no new stream until they drain.
    if (c.por_enviar_ > c.limites_.respuestas_h2) {
      nghttp2_submit_rst_stream(c.sesion_, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto s = std::allocate_shared<StreamH2>(memoria_h2::Asignador<StreamH2>{});
    s->id = f->hd.stream_id;
    s->peticion.cliente = c.cliente_;
    s->indice = c.abiertos_.size();
    s->desde = c.tic_;
    c.abiertos_.push_back(s.get());
    nghttp2_session_set_stream_user_data(c.sesion_, s->id, s.get());
    s->propio = std::move(s);
    ++c.progreso_;
    return 0;
  }

  static int al_recibir_cabecera(nghttp2_session* ses, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                                 const uint8_t* v, size_t vl, uint8_t, void* yo) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    StreamH2* s = stream(ses, f->hd.stream_id);
    if (!s || s->cabeza_excedida) return 0;
    Peticion& p = s->peticion;
    s->cabeceras += nl + vl;
    if (s->cabeceras > kLimiteCabeza) {
      s->cabeza_excedida = true;
      p.cabeceras = {};
      return 0;
    }
    const std::string_view nombre(reinterpret_cast<const char*>(n), nl);
    const std::string_view valor(reinterpret_cast<const char*>(v), vl);
    if (nombre.starts_with(':')) {
      if (nombre == ":method")
        p.metodo = metodo_desde(valor);
      else if (nombre == ":path")
        p.ruta = camino_de(valor);
      return 0;
    }
    if (nl == 12 && nombre == "content-type") {
      if (p.tipo_contenido.empty()) p.tipo_contenido.assign(valor);
    } else if (nl == 14 && nombre == "content-length") {
      std::uint64_t largo = 0;
      const auto [fin, ec] = std::from_chars(valor.data(), valor.data() + valor.size(), largo);
      if (ec == std::errc() && fin == valor.data() + valor.size()) s->largo = largo;
    }
    // Pseudo-headers come first, so the route is known by now.
    if (s->guardar < 0) s->guardar = guarda_cabeceras(de(yo).app_.buscar(p.ruta, p.metodo)) ? 1 : 0;
    if (s->guardar) p.cabeceras.push_back({std::string(nombre), std::string(valor)});
    return 0;
  }

  static int al_recibir_datos(nghttp2_session* ses, uint8_t, int32_t id, const uint8_t* d, size_t n, void* yo) {
    auto& c = de(yo);
    nghttp2_session_consume_stream(ses, id, n);
    StreamH2* s = stream(ses, id);
    if (s) s->recibido += n;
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
    StreamH2* s = stream(ses, f->hd.stream_id);
    if (!s) return 0;
    auto& c = de(yo);
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) c.revisar_cabeza(*s);
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) c.completar(*s);
    return 0;
  }

  static int al_cerrar_stream(nghttp2_session* ses, int32_t id, uint32_t, void* yo) {
    StreamH2* s = stream(ses, id);
    if (!s) return 0;
    auto& c = de(yo);
    c.devolver_ventana(*s);
    c.por_enviar_ -= s->por_enviar;
    s->por_enviar = 0;
    auto& abiertos = c.abiertos_;
    abiertos[s->indice] = abiertos.back();
    abiertos[s->indice]->indice = s->indice;
    abiertos.pop_back();
    s->propio.reset();  // may free the stream
    return 0;
  }

  static ssize_t leer_cuerpo(nghttp2_session*, int32_t, uint8_t* buf, size_t largo, uint32_t* banderas,
                             nghttp2_data_source* fuente, void* yo) {
    auto* s = static_cast<StreamH2*>(fuente->ptr);
    const std::string_view cuerpo = s->respuesta.cuerpo_vista();
    const std::size_t n = std::min(largo, cuerpo.size() - s->enviado);
    std::memcpy(buf, cuerpo.data() + s->enviado, n);
    s->enviado += n;
    s->por_enviar -= n;
    auto& c = de(yo);
    c.por_enviar_ -= n;
    ++c.progreso_;
    if (s->enviado == cuerpo.size()) *banderas |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static bool revisar_de(void* yo) { return de(yo).revisar(); }

  void revisar_cabeza(StreamH2& s);
  void completar(StreamH2& s);
  void rechazar(StreamH2& s, Respuesta r);
  bool reiniciar_rechazados();
  void devolver_ventana(StreamH2& s);
  void equilibrar();
  bool revisar();
  void responder(StreamH2& s, Respuesta r);
  Tarea<void> esperar(std::shared_ptr<StreamH2> s, const Ruta* ruta, Tarea<Respuesta> tarea);
  void escribir();
  Tarea<void> escritor();
  void cerrar();

  std::shared_ptr<Transporte<Flujo>> t_;
  Flujo& socket_;
  const Cliente cliente_;
  const Aplicacion& app_;
  const LimitesConexion& limites_;
  const std::size_t ventana_;  // the connection's receive window: the bodies it may hold
  nghttp2_session* sesion_ = nullptr;
  std::vector<StreamH2*> abiertos_;  // open streams, owned through their `propio`
  std::vector<std::int32_t> rechazados_;  // refused while their request was still arriving
  std::vector<nghttp2_nv> cabeceras_;  // of the reply being submitted
  std::string fecha_;                  // Date of the replies being sent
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
};

template <class Flujo>
const nghttp2_session_callbacks* ConexionH2<Flujo>::llamadas() {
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

// The checks of the route table, once the request head is complete and before any of its body
// is stored; the limiter takes its one token here.
template <class Flujo>
void ConexionH2<Flujo>::revisar_cabeza(StreamH2& s) {
  if (s.cabeza_excedida) return rechazar(s, texto_plano(431, "Request header fields too large"));
  Peticion& p = s.peticion;
  auto previo = app_.previo(p.metodo, p.ruta, p.tipo_contenido, p.cliente.ipv4);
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
  asio::co_spawn(socket_.get_executor(), esperar(s.propio, ruta, std::move(std::get<Tarea<Respuesta>>(salida))),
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
    nuevo->descartar = true;
    nuevo->ruta = nullptr;
    nuevo->fase = FaseH2::cerrando;
    devolver_ventana(*nuevo);
    nuevo->peticion.cuerpo = {};
    nghttp2_submit_rst_stream(sesion_, NGHTTP2_FLAG_NONE, nuevo->id, NGHTTP2_REFUSED_STREAM);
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
      s->fase = FaseH2::cerrando;
      s->descartar = true;
      devolver_ventana(*s);
      nghttp2_submit_rst_stream(sesion_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      reiniciados = true;
    }
  }
  if (reiniciados) escribir();
  return !(abiertos_.empty() && pendientes_ == 0 && tic_ - tic_progreso_ > segundos(limites_.inactiva));
}

template <class Flujo>
Tarea<void> ConexionH2<Flujo>::esperar(std::shared_ptr<StreamH2> s, const Ruta* ruta, Tarea<Respuesta> tarea) {
  auto yo = this->shared_from_this();
  Respuesta r;
  try {
    r = co_await std::move(tarea);
  } catch (const std::exception& e) {
    spdlog::error("handler {} {} failed: {}", nombre(ruta->metodo), ruta->camino, e.what());
    r = Respuesta{500, {}, {}, {}, {}};
  }
  --pendientes_;
  ++progreso_;
  if (cerrada_ || !s->propio || s->fase != FaseH2::manejador) co_return;  // the connection or the stream is gone
  responder(*s, std::move(r));
  escribir();
}

template <class Flujo>
void ConexionH2<Flujo>::responder(StreamH2& s, Respuesta r) {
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
  // Header values are not copied: they live in the stream and the connection until sent.
  fecha_.assign(fecha_http());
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
  cabeceras_[n++] = nv("date", fecha_);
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

template <class Flujo>
void ConexionH2<Flujo>::escribir() {
  if (escribiendo_ || cerrada_) return;
  escribiendo_ = true;
  asio::co_spawn(socket_.get_executor(), escritor(), asio::detached);
}

template <class Flujo>
Tarea<void> ConexionH2<Flujo>::escritor() {
  auto yo = this->shared_from_this();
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
    if (!rechazados_.empty() && reiniciar_rechazados() && salida_.empty()) continue;
    if (salida_.empty()) break;
    en_socket_ = true;
    tic_escritura_ = tic_;
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(salida_), kTuplaAwaitable);
    en_socket_ = false;
    despertador_.cancel();
    if (ec) {
      cerrar();
      co_return;
    }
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
  nghttp2_option_set_no_http_messaging(opciones, 0);
  nghttp2_option_set_no_auto_window_update(opciones, 1);
  const int rv = nghttp2_session_server_new3(&sesion_, llamadas(), this, opciones, memoria_h2::asignador());
  nghttp2_option_del(opciones);
  if (rv != 0) co_return;
  const nghttp2_settings_entry ajustes[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
  };
  nghttp2_submit_settings(sesion_, NGHTTP2_FLAG_NONE, ajustes, std::size(ajustes));
  nghttp2_session_set_local_window_size(sesion_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(ventana_));

  // From here the streams' deadlines and stream progress decide when the connection closes.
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

template <class Flujo>
Tarea<void> servir_h2(std::shared_ptr<Transporte<Flujo>> t, const Aplicacion& app, const LimitesConexion& limites) {
  auto c = std::make_shared<ConexionH2<Flujo>>(std::move(t), app, limites);
  co_await c->servir();
}

// ---------------------------------------------------------------------------------------------

template <class Flujo>
Tarea<void> atender(std::shared_ptr<Transporte<Flujo>> t, std::shared_ptr<const Aplicacion> app,
                    const LimitesConexion& limites) {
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
    auto [err, n] = co_await t->socket.async_read_some(t->entrada.prepare(kLectura), kTuplaAwaitable);
    if (err) {
      t->cerrar();
      co_return;
    }
    t->entrada.commit(n);
  }
  co_await servir_h1(std::move(t), *app, limites);
}

Tarea<void> atender_socket(tcp::socket socket, Plaza plaza, std::shared_ptr<const Aplicacion> app,
                           const LimitesConexion& limites) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto t = std::make_shared<Transporte<tcp::socket>>(std::move(socket), std::move(plaza));
  t->cliente = cliente_de(t->socket);
  co_await atender(std::move(t), std::move(app), limites);
}

}  // namespace

struct Servidor::Impl {
  Impl(Runtime& r, std::shared_ptr<const Aplicacion> a, LimitesConexion l)
      : runtime(r), app(std::move(a)), limites(l), aceptor(r.contexto()) {
    if (limites.total == 0) {
      rlimit f{};
      const std::uint64_t ficheros = ::getrlimit(RLIMIT_NOFILE, &f) != 0 ? 1024
                                     : f.rlim_cur == RLIM_INFINITY         ? std::uint64_t{1} << 30
                                                                            : f.rlim_cur;
      limites.total = tope_conexiones(ficheros);
    }
    plazas = std::make_shared<Plazas>(limites.por_direccion, limites.total);
  }
  Runtime& runtime;
  std::shared_ptr<const Aplicacion> app;
  LimitesConexion limites;
  std::shared_ptr<Plazas> plazas;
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

// Connections over a cap are accepted and closed at once, so the listen backlog never fills
// and clients within their caps are always let in.
Tarea<void> aceptar(tcp::acceptor& aceptor, Runtime& runtime, std::shared_ptr<const Aplicacion> app,
                    std::shared_ptr<Plazas> plazas, const LimitesConexion& limites) {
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
    const std::uint32_t ip = cliente_de(socket).ipv4;
    if (!plazas->tomar(ip)) {
      beast::error_code e;
      socket.close(e);
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, atender_socket(std::move(socket), Plaza(plazas, ip), app, limites), [](std::exception_ptr e) {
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
                 aceptar(impl_->aceptor, impl_->runtime, impl_->app, impl_->plazas, impl_->limites),
                 asio::detached);
}

std::string conversar_en_memoria(const Aplicacion& app, std::string_view entrada, std::size_t trozo,
                                 const LimitesConexion& limites) {
  asio::io_context ioc(1);
  Memoria servidor(ioc), cliente(ioc);
  servidor.connect(cliente);
  if (trozo != 0) servidor.read_size(trozo);
  servidor.append(entrada);
  servidor.close_remote();  // the input ends after `entrada`
  auto t = std::make_shared<Transporte<Memoria>>(std::move(servidor), Plaza());
  t->cliente = Cliente{0x7f000001, 40000};
  // The application outlives the run: a non-owning pointer serves.
  std::shared_ptr<const Aplicacion> aplicacion(&app, [](const Aplicacion*) {});
  asio::co_spawn(ioc, atender(std::move(t), std::move(aplicacion), limites), asio::detached);
  ioc.run();
  return std::string(cliente.str());
}

}  // namespace marco
