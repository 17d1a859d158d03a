// The frame's server in this process on a real socket, with a small route table and limits of a
// second or two: what the server does to clients that stall, over h2c (the limits that take
// tens of seconds with the service's own settings), and handlers that fail, over both protocols.
#include "marco/servidor.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "apoyo/cliente.hpp"
#include "apoyo/cliente_h2.hpp"
#include "apoyo/servidor_en_proceso.hpp"
#include "marco/rutas.hpp"

namespace marco {
namespace {

using namespace std::chrono_literals;
using apoyo::ClienteH2;

// "/peers" is never limited: tests may send it in bulk from one address.
Router rutas() {
  Router r;
  auto kib = std::make_shared<const std::string>(1024, 'k');
  r.get("/peers", [kib](Contexto&) { return responder_fijo(kib, kTipoTexto); });
  r.get("/extra", [](Contexto&) {
    Respuesta x = responder_json(nlohmann::json{{"ok", true}});
    for (int i = 0; i < 20; ++i) x.extra.push_back({"x-extra-" + std::to_string(i), "valor " + std::to_string(i)});
    return x;
  });
  r.post_json("/eco", [](Contexto& c) { return responder_json(nlohmann::json{{"n", c.peticion.cuerpo.size()}}); });
  return r;
}

LimitesConexion cortos() {
  LimitesConexion l;
  l.inactiva = 2s;
  l.peticion = 1s;
  l.escritura = 1s;
  return l;
}

std::size_t con_rst(ClienteH2& c, std::uint32_t codigo) {
  std::size_t n = 0;
  for (const auto& [id, s] : c.streams()) n += s.rst == codigo;
  return n;
}

TEST(ServidorH2, StalledRepliesAreResetAndPingsDoNotKeepTheConnection) {
  apoyo::ServidorEnProceso servidor(rutas(), cortos());
  // The client grants no window: every reply's head can leave, none of its body.
  ClienteH2 c(servidor.puerto(), "", {.ventana = 0});
  for (int i = 0; i < 100; ++i) c.pedir("GET", "/peers?n=" + std::to_string(i));
  const auto inicio = std::chrono::steady_clock::now();
  auto todos_reiniciados = [&] { return con_rst(c, NGHTTP2_CANCEL) == 100; };
  for (int i = 0; i < 60 && !todos_reiniciados(); ++i) {
    c.ping();
    c.correr(100ms, todos_reiniciados);
  }
  ASSERT_TRUE(todos_reiniciados());
  for (const auto& [id, s] : c.streams()) EXPECT_EQ(s.estado, 200) << id;
  // Pinging on, the connection without stream progress is closed by the idle limit.
  for (int i = 0; i < 80 && !c.cerrada(); ++i) {
    c.ping();
    c.correr(100ms, [&] { return c.cerrada(); });
  }
  EXPECT_TRUE(c.cerrada());
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 8s);
}

TEST(ServidorH2, AnIncompleteRequestIsResetAfterTheRequestLimit) {
  apoyo::ServidorEnProceso servidor(rutas(), cortos());
  ClienteH2 c(servidor.puerto());
  const auto abierta = c.pedir("POST", "/eco", {{"content-type", "application/json"}}, "{\"a\":", false);
  const auto lista = c.pedir("POST", "/eco", {{"content-type", "application/json"}}, "[1,2]");
  c.correr(5s, [&] { return c.stream(abierta).rst.has_value(); });
  EXPECT_EQ(c.stream(abierta).rst, NGHTTP2_CANCEL);
  EXPECT_EQ(c.stream(abierta).estado, 0);
  EXPECT_EQ(c.stream(lista).cuerpo, R"({"n":5})");
}

TEST(ServidorH2, PendingReplyBytesRefuseNewStreams) {
  LimitesConexion l = cortos();
  l.escritura = 30s;
  l.respuestas_h2 = 4 * 1024;  // four of the 1 KiB replies
  apoyo::ServidorEnProceso servidor(rutas(), l);
  ClienteH2 c(servidor.puerto(), "", {.ventana = 0});
  for (int i = 0; i < 10; ++i) c.pedir("GET", "/peers?n=" + std::to_string(i));
  c.correr(3s, [&] { return con_rst(c, NGHTTP2_REFUSED_STREAM) == 5; });
  std::size_t respondidos = 0;
  for (const auto& [id, s] : c.streams()) respondidos += s.estado == 200;
  EXPECT_EQ(respondidos, 5u);
  EXPECT_EQ(con_rst(c, NGHTTP2_REFUSED_STREAM), 5u);
}

TEST(ServidorH2, RepliesMatchHttp11HeaderForHeader) {
  apoyo::ServidorEnProceso servidor(rutas(), {});
  const auto h1 = apoyo::get(servidor.puerto(), "/extra");
  ClienteH2 c(servidor.puerto());
  const auto id = c.pedir("GET", "/extra");
  ASSERT_TRUE(c.correr(5s, [&] { return c.stream(id).cerrado; }));
  const auto& h2 = c.stream(id);
  EXPECT_EQ(h2.estado, h1.estado);
  EXPECT_EQ(h2.cuerpo, h1.cuerpo);
  auto sin_fecha = [](std::map<std::string, std::string> m) {
    m.erase("date");
    m.erase("connection");
    return m;
  };
  EXPECT_EQ(sin_fecha(h2.cabeceras), sin_fecha(h1.cabeceras));
  EXPECT_EQ(h2.cabeceras.count("x-extra-19"), 1u);
}

// Malformed requests are reset with PROTOCOL_ERROR and never reach a handler; the well-formed
// ones beside them, on the same connection, are answered.
TEST(ServidorH2, MalformedRequestsAreResetWithProtocolError) {
  using C = apoyo::Cabeceras;
  const C base = {{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/peers"}};
  auto mas = [&](C extra) {
    C c = base;
    c.insert(c.end(), extra.begin(), extra.end());
    return c;
  };
  struct Caso {
    const char* que;
    C campos;
    std::string cuerpo = "";
  };
  const std::vector<Caso> casos = {
      {"no :method", {{":scheme", "http"}, {":authority", "a"}, {":path", "/peers"}}},
      {"no :scheme", {{":method", "GET"}, {":authority", "a"}, {":path", "/peers"}}},
      {"no :path", {{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}}},
      {"no :authority nor host", {{":method", "GET"}, {":scheme", "http"}, {":path", "/peers"}}},
      {"empty :path", {{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", ""}}},
      {"a :path not from the root", {{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "peers"}}},
      {"* outside OPTIONS", {{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "*"}}},
      {"a space in :path", {{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/pe ers"}}},
      {"a method that is no token", {{":method", "G(T"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/peers"}}},
      {"an authority with a space", {{":method", "GET"}, {":scheme", "http"}, {":authority", "a b"}, {":path", "/peers"}}},
      {"a repeated :path", mas({{":path", "/peers"}})},
      {"a pseudo-header after a regular one", mas({{"accept", "*/*"}, {":path", "/peers"}})},
      {"an unknown pseudo-header", mas({{":estado", "x"}})},
      {"a name that is no token", mas({{"x-nombre@", "v"}})},
      {"DEL in a value", mas({{"x-valor", "a\x7f b"}})},
      {"NUL in a value", mas({{"x-valor", std::string("a\0b", 3)}})},
      {"a value with spaces around it", mas({{"x-valor", " a "}})},
      {"connection", mas({{"connection", "close"}})},
      {"keep-alive", mas({{"keep-alive", "5"}})},
      {"proxy-connection", mas({{"proxy-connection", "close"}})},
      {"transfer-encoding", mas({{"transfer-encoding", "chunked"}})},
      {"upgrade", mas({{"upgrade", "websocket"}})},
      {"te other than trailers", mas({{"te", "gzip"}})},
      {"a content-length that is no number", mas({{"content-length", "1x"}}), "1x"},
      {"two content-lengths", mas({{"content-length", "3"}, {"content-length", "3"}}), "abc"},
      {"fewer body bytes than declared", mas({{"content-length", "5"}}), "abc"},
      {"more body bytes than declared", mas({{"content-length", "2"}}), "abc"},
  };
  apoyo::ServidorEnProceso servidor(rutas(), {});
  ClienteH2 c(servidor.puerto());
  // Twice: the second time most fields come from the HPACK table, as the same buffers the
  // server has seen before.
  std::vector<std::int32_t> ids;
  for (int vuelta = 0; vuelta < 2; ++vuelta)
    for (const auto& caso : casos) ids.push_back(c.pedir_crudo(caso.campos, caso.cuerpo));
  // What the checks let through: TE: trailers, inner tabs and quotes, host instead of :authority,
  // a well-formed body, OPTIONS *.
  const std::vector<C> buenos = {
      mas({{"te", "Trailers"}, {"accept", "*/*"}, {"x-valor", "a\tb \"c\""}}),
      {{":method", "GET"}, {":scheme", "http"}, {":path", "/peers"}, {"host", "a"}},
  };
  std::vector<std::int32_t> ids_buenos;
  for (int vuelta = 0; vuelta < 2; ++vuelta)
    for (const auto& b : buenos) ids_buenos.push_back(c.pedir_crudo(b));
  const auto eco = c.pedir_crudo({{":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/eco"},
                                  {"content-type", "application/json"}, {"content-length", "5"}},
                                 "[1,2]");
  const auto opciones = c.pedir_crudo({{":method", "OPTIONS"}, {":scheme", "http"}, {":authority", "a"}, {":path", "*"}});
  auto todos = [&] {
    for (const auto& [id, s] : c.streams())
      if (!s.cerrado) return false;
    return true;
  };
  ASSERT_TRUE(c.correr(5s, todos));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(c.stream(ids[i]).rst, NGHTTP2_PROTOCOL_ERROR) << casos[i % casos.size()].que;
    EXPECT_EQ(c.stream(ids[i]).estado, 0) << casos[i % casos.size()].que;
  }
  for (std::size_t i = 0; i < ids_buenos.size(); ++i)
    EXPECT_EQ(c.stream(ids_buenos[i]).estado, 200) << i;
  EXPECT_EQ(c.stream(eco).cuerpo, R"({"n":5})");
  EXPECT_EQ(c.stream(opciones).estado, 404);  // no route for "*"
  EXPECT_FALSE(c.cerrada());
}

// The head's size counts every field, also those whose bytes the connection already knows (a
// field repeated from the HPACK table): past the limit the request is refused with 431, and the
// connection goes on.
TEST(ServidorH2, RepeatedKnownFieldsStillCountTowardsTheHeadLimit) {
  apoyo::ServidorEnProceso servidor(rutas(), {});
  ClienteH2 c(servidor.puerto());
  const apoyo::Cabeceras pequena = {{"x-relleno", std::string(200, 'r')}};
  apoyo::Cabeceras grande;
  for (int i = 0; i < 100; ++i) grande.push_back(pequena.front());  // about 20 KiB
  const auto bien = c.pedir("GET", "/peers", pequena);
  const auto excedida = c.pedir("GET", "/peers", grande);
  const auto despues = c.pedir("GET", "/peers", pequena);
  ASSERT_TRUE(c.correr(5s, [&] { return c.stream(despues).cerrado && c.stream(excedida).cerrado; }));
  EXPECT_EQ(c.stream(bien).estado, 200);
  EXPECT_EQ(c.stream(excedida).estado, 431);
  EXPECT_EQ(c.stream(despues).estado, 200);
}

// The frame's log lines (message only) while it lives.
class RegistroCapturado {
 public:
  RegistroCapturado() : anterior_(spdlog::default_logger()) {
    auto sumidero = std::make_shared<spdlog::sinks::ostream_sink_mt>(texto_, true);
    sumidero->set_pattern("%v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("captura", std::move(sumidero)));
  }
  ~RegistroCapturado() { spdlog::set_default_logger(anterior_); }
  RegistroCapturado(const RegistroCapturado&) = delete;
  RegistroCapturado& operator=(const RegistroCapturado&) = delete;
  std::string texto() const { return texto_.str(); }

 private:
  std::ostringstream texto_;
  std::shared_ptr<spdlog::logger> anterior_;
};

struct NoEsExcepcion {};  // what a handler might throw that is not a std::exception

Tarea<Respuesta> falla_tras_esperar(bool estandar) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  if (estandar) throw std::runtime_error("sin saldo");
  throw NoEsExcepcion{};
}

TEST(ServidorManejadores, AFailedHandlerIsA500AndOneLogLineOverBothProtocols) {
  Router r;
  r.get("/plano", [](Contexto&) -> Respuesta { throw NoEsExcepcion{}; });
  r.get("/corrutina", [](Contexto&) { return falla_tras_esperar(false); });
  r.get("/corrutina_std", [](Contexto&) { return falla_tras_esperar(true); });
  r.get("/bien", [](Contexto&) { return responder_json(nlohmann::json{{"ok", true}}); });
  RegistroCapturado registro;
  apoyo::ServidorEnProceso servidor(std::move(r), {});
  const std::vector<std::string> caminos = {"/plano", "/corrutina", "/corrutina_std", "/bien"};
  auto esperado = [](const std::string& camino) { return camino == "/bien" ? 200 : 500; };

  // HTTP/1.1: one keep-alive connection, each request after the previous reply.
  apoyo::Conexion c(servidor.puerto());
  for (const auto& camino : caminos) {
    ASSERT_TRUE(c.enviar("GET " + camino + " HTTP/1.1\r\nhost: x\r\n\r\n"));
    const auto h1 = c.leer_respuesta(5s);
    ASSERT_TRUE(h1) << camino;
    EXPECT_EQ(h1->estado, esperado(camino)) << camino;
    EXPECT_EQ(h1->cuerpo, camino == "/bien" ? R"({"ok":true})" : "") << camino;
  }
  // h2c: one connection, one stream after another.
  ClienteH2 h2(servidor.puerto());
  for (const auto& camino : caminos) {
    const auto id = h2.pedir("GET", camino);
    ASSERT_TRUE(h2.correr(5s, [&] { return h2.stream(id).cerrado; })) << camino;
    EXPECT_EQ(h2.stream(id).estado, esperado(camino)) << camino;
    EXPECT_EQ(h2.stream(id).cuerpo, camino == "/bien" ? R"({"ok":true})" : "") << camino;
  }
  EXPECT_FALSE(h2.cerrada());

  const std::string lineas =
      "handler GET /plano failed\n"
      "handler GET /corrutina failed\n"
      "handler GET /corrutina_std failed: sin saldo\n";
  EXPECT_EQ(registro.texto(), lineas + lineas);
}

}  // namespace
}  // namespace marco
