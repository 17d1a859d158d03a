#include "marco/servidor_h1.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <type_traits>

#include "marco/ascii.hpp"
#include "marco/servidor_registro.hpp"
#include "marco/texto_json.hpp"
#include "marco/websocket_servidor.hpp"

namespace marco::conexion {

namespace http = beast::http;

namespace {

constexpr std::size_t kLimiteCabecerasGuardadas = 64 * 1024;

std::string_view razon(unsigned estado) {
  return http::obsolete_reason(static_cast<http::status>(estado));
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

// Beast parses; this keeps only what the route table needs, and the headers only for the
// routes that read them.
class ParserH1 final : public http::basic_parser<true> {
 public:
  ParserH1(const Aplicacion& app, Peticion& p, RutaReciente& reciente) : app_(app), p_(p), reciente_(reciente) {}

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
    asignar_camino(p_.ruta, objetivo_);
    ruta = reciente_.buscar(app_, p_.ruta, p_.metodo);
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
  RutaReciente& reciente_;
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
  RutaReciente reciente;
  spdlog::logger* const registro = registro_peticiones();  // nullptr: no request log
  const Peticion* en_curso = nullptr;
  reloj::time_point inicio;  // the request's first byte at hand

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
    if (registro && !ec && en_curso)
      registrar_peticion(*registro, cliente, "h1", en_curso->metodo, en_curso->ruta, r.estado,
                         head ? 0 : cuerpo.size(), inicio);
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
    en_curso = &peticion;
    ParserH1 parser(app, peticion, reciente);
    parser.header_limit(kLimiteCabeza);
    parser.body_limit(boost::none);
    beast::error_code error;

    // The request head. Idle time before its first byte, then a limit for the whole request.
    vigia->limite = reloj::now() + limites.inactiva;
    if (entrada.size() == 0 && !co_await leer_mas(error)) co_return;
    inicio = reloj::now();
    vigia->limite = inicio + limites.peticion;
    if (!co_await alimentar(parser, [&] { return parser.is_header_done(); }, error)) {
      if (error == http::error::header_limit || error == http::error::buffer_overflow)
        co_await cerrar_con(431, "Request header fields too large");
      else if (error)
        co_await cerrar_con(400, "Bad request");
      co_return;
    }

    const bool head = peticion.metodo == Metodo::head;
    auto previo =
        app.previo(peticion.metodo, peticion.ruta, peticion.tipo_contenido, peticion.cliente.ipv4, parser.ruta);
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
                                   limites.escritura, registro, inicio);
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
    if (auto* r = std::get_if<Respuesta>(&salida))
      respuesta = std::move(*r);
    else
      respuesta = co_await std::move(std::get<Tarea<Respuesta>>(salida));
    if (!co_await escribir(respuesta, head, mantener) || !mantener) co_return;
  }
}

}  // namespace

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

template Tarea<void> servir_h1(std::shared_ptr<Transporte<tcp::socket>> t, const Aplicacion& app,
                               const LimitesConexion& limites);
template Tarea<void> servir_h1(std::shared_ptr<Transporte<Memoria>> t, const Aplicacion& app,
                               const LimitesConexion& limites);

}  // namespace marco::conexion
