// The real binary on a real socket: start-up, the refusals of the route table over HTTP/1.1 and
// h2c, the limiter, and what the server does with broken or slow clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <thread>

#include "apoyo/cliente.hpp"
#include "apoyo/cliente_h2.hpp"
#include "apoyo/proceso.hpp"
#include "apoyo/servicio.hpp"
#include "apoyo/servidor_en_proceso.hpp"

namespace {

using namespace std::chrono_literals;
using apoyo::Servicio;

bool puerto_libre(std::uint16_t puerto) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(puerto);
  const bool libre = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return libre;
}

class ServicioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    APOYO_SIN_FICHEROS_DE_SECRETO();
  }
};

TEST_F(ServicioTest, StartsWithTheSecretFromTheEnvironment) {
  Servicio s;
  EXPECT_TRUE(s.proceso().esperar_error("[aviso] sin fichero de secreto; se usa TALVEK_HMAC_SECRET\n", 1s));
  const auto linea = s.proceso().esperar_linea("[unificado]", 1s);
  EXPECT_EQ(*linea, "[unificado] :" + std::to_string(s.puerto()) + " PoI+NUVEL en un solo proceso");
  EXPECT_EQ(apoyo::get(s.puerto(), "/peers").estado, 200);
}

TEST_F(ServicioTest, WithoutASecretItStopsBeforeOpeningThePort) {
  for (const char* valor : {"<unset>", ""}) {
    apoyo::DirTemporal dir;
    apoyo::Proceso p({apoyo::binario()}, apoyo::entorno_servicio(dir, {{"TALVEK_HMAC_SECRET", valor}}));
    EXPECT_EQ(p.esperar_fin(10s), 1) << valor;
    p.esperar_lectores();
    EXPECT_EQ(p.errores(),
              "[aviso] sin fichero de secreto; se usa TALVEK_HMAC_SECRET\n"
              "[fatal] sin secreto HMAC: no se puede verificar nada\n");
    EXPECT_EQ(p.salida(), "");
  }
}

TEST_F(ServicioTest, SecretFilesComeFirstAndAnEmptyOneIsFatal) {
  if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs a private mount namespace (root and unshare)";
  // The files exist only in the service's own mount namespace, over private tmpfs mounts.
  auto lanzar = [](const std::string& preparar) {
    const std::string guion = "mount -t tmpfs none /run && mkdir -p /run/secrets && "
                              "mkdir -p /opt && mount -t tmpfs none /opt && mkdir -p /opt/secrets && " +
                              preparar + " && exec " + apoyo::binario();
    return std::vector<std::string>{"unshare", "-m", "--propagation", "private", "sh", "-c", guion};
  };
  {
    apoyo::DirTemporal dir;
    apoyo::Proceso p(lanzar("printf '' > /run/secrets/talvek_hmac && printf x > /opt/secrets/talvek_hmac"),
                     apoyo::entorno_servicio(dir));
    EXPECT_EQ(p.esperar_fin(10s), 1);
    p.esperar_lectores();
    EXPECT_EQ(p.errores(), "[fatal] sin secreto HMAC: no se puede verificar nada\n");
  }
  {
    // The second file serves when the first is missing; no warning.
    Servicio s(Servicio::Orden{lanzar("printf 'k\\n' > /opt/secrets/talvek_hmac")}, {});
    EXPECT_EQ(apoyo::get(s.puerto(), "/peers").estado, 200);
    s.proceso().senal(SIGKILL);
    s.proceso().esperar_fin(5s);
    s.proceso().esperar_lectores();
    EXPECT_EQ(s.proceso().errores(), "");
  }
}

TEST_F(ServicioTest, ABusyPortStopsTheSecondInstance) {
  Servicio primero;
  apoyo::DirTemporal dir;
  apoyo::Proceso p({apoyo::binario()}, apoyo::entorno_servicio(dir, {{"PUERTO", std::to_string(primero.puerto())}}));
  const auto fin = p.esperar_fin(10s);
  ASSERT_TRUE(fin);
  EXPECT_NE(*fin, 0);
  p.esperar_lectores();
  EXPECT_NE(p.errores().find("no se pudo abrir el puerto: "), std::string::npos) << p.errores();
  EXPECT_EQ(p.salida().find("[unificado]"), std::string::npos);
}

TEST_F(ServicioTest, UnusablePortValuesFallBackTo5001) {
  if (!puerto_libre(5001)) GTEST_SKIP() << "port 5001 is in use on this machine";
  for (const char* valor : {"<unset>", "70000", "abc", ""}) {
    Servicio s(apoyo::Entorno{{"PUERTO", valor}});
    EXPECT_EQ(s.puerto(), 5001) << valor;
  }
}

TEST_F(ServicioTest, RefusalsBeforeTheHandler) {
  Servicio s;
  const auto p = s.puerto();
  auto r = apoyo::get(p, "/status/");
  EXPECT_EQ(r.estado, 404);
  EXPECT_EQ(r.cuerpo, "");
  r = apoyo::get(p, "/poi/submit");
  EXPECT_EQ(r.estado, 405);
  EXPECT_EQ(r.cabecera("allow"), "POST");
  r = apoyo::pedir(p, "HEAD", "/status");
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.cuerpo, "");
  EXPECT_EQ(r.cabecera("content-type"), "application/json");
  EXPECT_EQ(r.cabecera("content-length"), std::to_string(apoyo::get(p, "/status").cuerpo.size()));
  r = apoyo::pedir(p, "POST", "/poi/submit", "{}");
  EXPECT_EQ(r.estado, 415);
  EXPECT_EQ(r.cuerpo, "Expected request with `Content-Type: application/json`");
  r = apoyo::post_json(p, "/poi/submit", "{\"attestation\":");
  EXPECT_EQ(r.estado, 400);
  EXPECT_TRUE(r.cuerpo.starts_with("Failed to parse the request body as JSON: ")) << r.cuerpo;
  r = apoyo::post_json(p, "/poi/submit", std::string(2'097'153, ' '));
  EXPECT_EQ(r.estado, 413);
  EXPECT_EQ(r.cuerpo, "Failed to buffer the request body: length limit exceeded");
  // Exactly at the limit the body is read (and here is not JSON).
  r = apoyo::post_json(p, "/poi/submit", std::string(2'097'152, ' '));
  EXPECT_EQ(r.estado, 400);
}

TEST_F(ServicioTest, TheSameRefusalsOverH2c) {
  Servicio s;
  const auto p = s.puerto();
  auto r = apoyo::pedir_h2(p, "GET", "/peers");
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.json()["red"], "VelmoraChain");
  EXPECT_EQ(apoyo::pedir_h2(p, "GET", "/status/").estado, 404);
  r = apoyo::pedir_h2(p, "GET", "/poi/submit");
  EXPECT_EQ(r.estado, 405);
  EXPECT_EQ(r.cabecera("allow"), "POST");
  r = apoyo::pedir_h2(p, "HEAD", "/peers");
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.cuerpo, "");
  EXPECT_EQ(apoyo::pedir_h2(p, "POST", "/poi/submit", "{}").estado, 415);
  r = apoyo::pedir_h2(p, "POST", "/poi/submit", "{x", {{"content-type", "application/json"}});
  EXPECT_EQ(r.estado, 400);
  r = apoyo::pedir_h2(p, "POST", "/poi/submit", R"({"attestation":{}})", {{"content-type", "application/json"}});
  EXPECT_EQ(r.estado, 400);
  EXPECT_EQ(r.json()["error"], "atestacion invalida: missing field `address`");
}

// The refusal table as HTTP/1.1 and h2c clients send it: both carry the same status, headers (all
// but the date, and HTTP/1.1's connection-specific `connection`, which h2 forbids) and body.
TEST_F(ServicioTest, RefusalsCarryTheSameHeadersOverBothProtocols) {
  Servicio s;
  const auto p = s.puerto();
  enum class Envio { entero, troceado, solo_cabeza };  // body with its length, without one, none yet
  struct Caso {
    const char* nombre;
    int estado;
    std::string metodo, ruta;
    apoyo::Cabeceras cabeceras = {};
    std::string cuerpo = {};
    Envio envio = Envio::entero;
    int gastar = 0;              // requests spent first from the same address
    apoyo::Cabeceras espera = {};  // some of the reply's headers
    std::optional<std::string> respuesta = {};
  };
  const apoyo::Cabeceras json = {{"content-type", "application/json"}};
  const std::string texto = "text/plain; charset=utf-8";
  const std::string tamano = "Failed to buffer the request body: length limit exceeded";
  const std::vector<Caso> casos = {
      {.nombre = "limiter", .estado = 429, .metodo = "GET", .ruta = "/doctrina", .gastar = 20,
       .espera = {{"retry-after", "10"}, {"content-type", "application/json"}},
       .respuesta = R"({"error":"demasiadas peticiones","reintentar_en_s":10})"},
      {.nombre = "no such path", .estado = 404, .metodo = "GET", .ruta = "/status/",
       .espera = {{"content-length", "0"}}, .respuesta = ""},
      {.nombre = "method", .estado = 405, .metodo = "GET", .ruta = "/poi/submit", .espera = {{"allow", "POST"}}},
      {.nombre = "content type", .estado = 415, .metodo = "POST", .ruta = "/poi/submit", .cuerpo = "{}",
       .espera = {{"content-type", texto}}, .respuesta = "Expected request with `Content-Type: application/json`"},
      {.nombre = "declared length", .estado = 413, .metodo = "POST", .ruta = "/poi/submit",
       .cabeceras = {{"content-type", "application/json"}, {"content-length", "2097153"}},
       .envio = Envio::solo_cabeza, .respuesta = tamano},
      {.nombre = "body past the limit", .estado = 413, .metodo = "POST", .ruta = "/poi/submit",
       .cabeceras = json, .cuerpo = std::string(2'097'153, ' '), .envio = Envio::troceado, .respuesta = tamano},
      {.nombre = "malformed JSON", .estado = 400, .metodo = "POST", .ruta = "/poi/submit", .cabeceras = json,
       .cuerpo = "{\"attestation\":", .espera = {{"content-type", texto}}},
      {.nombre = "record shape", .estado = 422, .metodo = "POST", .ruta = "/contribuidor/alta", .cabeceras = json,
       .cuerpo = R"({"binario":1})", .espera = {{"content-type", texto}}},
      {.nombre = "UTF-8 on a webhook", .estado = 400, .metodo = "POST", .ruta = "/webhook", .cuerpo = "a\xff",
       .espera = {{"content-type", texto}}},
      {.nombre = "HEAD", .estado = 200, .metodo = "HEAD", .ruta = "/peers",
       .espera = {{"content-type", "application/json"},
                  {"content-length", std::to_string(apoyo::get(p, "/peers").cuerpo.size())}},
       .respuesta = ""},
  };
  for (const auto& caso : casos) {
    // HTTP/1.1, on a connection of its own from a fresh address.
    apoyo::Conexion c(p);
    std::string bytes;
    for (int i = 0; i < caso.gastar; ++i) bytes += "GET /no-existe HTTP/1.1\r\nhost: x\r\n\r\n";
    bytes += caso.metodo + " " + caso.ruta + " HTTP/1.1\r\nhost: x\r\n";
    for (const auto& [k, v] : caso.cabeceras) bytes += k + ": " + v + "\r\n";
    if (caso.envio == Envio::entero && (caso.metodo == "POST" || !caso.cuerpo.empty()))
      bytes += "content-length: " + std::to_string(caso.cuerpo.size()) + "\r\n";
    if (caso.envio == Envio::troceado) {
      char largo[32];
      std::snprintf(largo, sizeof largo, "%zx", caso.cuerpo.size());
      bytes += "transfer-encoding: chunked\r\n\r\n" + std::string(largo) + "\r\n" + caso.cuerpo + "\r\n0\r\n\r\n";
    } else {
      bytes += "\r\n" + caso.cuerpo;
    }
    c.enviar(bytes);  // the server may answer and close before the whole body is sent
    for (int i = 0; i < caso.gastar; ++i) ASSERT_TRUE(c.leer_respuesta()) << caso.nombre;
    const auto h1 = c.leer_respuesta(10s, caso.metodo == "HEAD");
    ASSERT_TRUE(h1) << caso.nombre;

    // h2c, the same.
    apoyo::ClienteH2 h2(p);
    for (int i = 0; i < caso.gastar; ++i) h2.pedir("GET", "/no-existe");
    apoyo::Cabeceras cabeceras = caso.cabeceras;
    if (caso.envio == Envio::entero && !caso.cuerpo.empty())
      cabeceras.emplace_back("content-length", std::to_string(caso.cuerpo.size()));
    const auto id = h2.pedir(caso.metodo, caso.ruta, cabeceras, caso.cuerpo, caso.envio != Envio::solo_cabeza);
    ASSERT_TRUE(h2.correr(10s, [&] { return h2.stream(id).cerrado; })) << caso.nombre;
    const auto& r2 = h2.stream(id);

    EXPECT_EQ(h1->estado, caso.estado) << caso.nombre;
    EXPECT_EQ(r2.estado, caso.estado) << caso.nombre;
    auto sin_fecha = [](std::map<std::string, std::string> m) {
      m.erase("date");
      m.erase("connection");
      return m;
    };
    EXPECT_EQ(sin_fecha(r2.cabeceras), sin_fecha(h1->cabeceras)) << caso.nombre;
    EXPECT_EQ(r2.cuerpo, h1->cuerpo) << caso.nombre;
    for (const auto& [k, v] : caso.espera) EXPECT_EQ(h1->cabecera(k), v) << caso.nombre << " " << k;
    if (caso.respuesta) {
      EXPECT_EQ(h1->cuerpo, *caso.respuesta) << caso.nombre;
    }
  }
}

TEST_F(ServicioTest, LimiterPerAddressAcrossConnectionsAndProtocols) {
  Servicio s;
  const auto p = s.puerto();
  // Requests are written at once (pipelined) so that the refill of 5 per second plays no part.
  const std::string ip = apoyo::origen_nuevo();
  std::vector<std::string> rutas;
  for (int i = 0; i < 10; ++i) rutas.insert(rutas.end(), {"/doctrina", "/no-existe", "/statusx"});
  rutas.push_back("/zk");
  auto estados = apoyo::rafaga(p, rutas, ip);
  // Unknown paths are counted; paths under an exempt prefix never are.
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(estados[i], i % 3 == 0 ? 200 : 404) << i;
  EXPECT_EQ(estados[30], 429);

  auto r = apoyo::pedir(p, "POST", "/poi/submit", "{", {}, ip);  // over the limit and malformed
  EXPECT_EQ(r.estado, 429);
  EXPECT_EQ(r.cabecera("retry-after"), "10");
  EXPECT_EQ(r.cabecera("content-type"), "application/json");
  EXPECT_EQ(r.cuerpo, R"({"error":"demasiadas peticiones","reintentar_en_s":10})");
  EXPECT_EQ(apoyo::get(p, "/metrics", ip).estado, 200);  // exempt: served, not 429
  EXPECT_EQ(apoyo::get(p, "/doctrina").estado, 200);     // another address

  // After a refusal, 0.2 s buys exactly one more request.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(apoyo::rafaga(p, {"/zk", "/zk"}, ip), (std::vector<int>{200, 429}));

  // One bucket per address, whatever the connection or protocol: 20 over h2c, then HTTP/1.1
  // from a new port of the same address finds the bucket empty (a slow machine may have
  // refilled a token or two meanwhile). No other request of this test comes from 127.0.0.1.
  EXPECT_EQ(apoyo::rafaga_h2(p, std::vector<std::string>(20, "/zk")), std::vector<int>(20, 200));
  estados = apoyo::rafaga(p, std::vector<std::string>(5, "/zk"), "127.0.0.1");
  EXPECT_GE(std::count(estados.begin(), estados.end(), 429), 3);
}

TEST_F(ServicioTest, KeepAliveAndPipelining) {
  Servicio s;
  apoyo::Conexion c(s.puerto());
  std::string dos = "GET /peers HTTP/1.1\r\nhost: x\r\n\r\nGET /zk HTTP/1.1\r\nhost: x\r\n\r\n";
  ASSERT_TRUE(c.enviar(dos));
  auto a = c.leer_respuesta();
  auto b = c.leer_respuesta();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->json()["red"], "VelmoraChain");
  EXPECT_EQ(b->json()["servicio"], "computo verificable: probar sin revelar");
  // A body on a route that reads none is drained; the connection stays usable.
  ASSERT_TRUE(c.enviar("GET /zk HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\nabcGET /zk HTTP/1.1\r\nhost: x\r\n\r\n"));
  EXPECT_EQ(c.leer_respuesta()->estado, 200);
  EXPECT_EQ(c.leer_respuesta()->estado, 200);
  // HTTP/1.0 without keep-alive: the server closes after the reply.
  ASSERT_TRUE(c.enviar("GET /zk HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(c.leer_respuesta()->estado, 200);
  EXPECT_TRUE(c.cerrada_por_el_otro(2s));
}

TEST_F(ServicioTest, ExpectContinueAndChunkedBodies) {
  Servicio s;
  apoyo::Conexion c(s.puerto());
  const std::string cuerpo = R"({"attestation":[]})";
  ASSERT_TRUE(c.enviar("POST /poi/submit HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\nexpect: 100-continue\r\n"
                       "content-length: " + std::to_string(cuerpo.size()) + "\r\n\r\n"));
  auto continuar = c.leer_respuesta();
  ASSERT_TRUE(continuar);
  EXPECT_EQ(continuar->estado, 100);
  ASSERT_TRUE(c.enviar(cuerpo));
  auto r = c.leer_respuesta();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->estado, 400);
  ASSERT_TRUE(c.enviar("POST /poi/submit HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                       "transfer-encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n"));
  r = c.leer_respuesta();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json()["error"], "atestacion invalida: missing field `attestation`");
}

TEST_F(ServicioTest, Http11BodiesThatCannotBeFramedAreRefusedAndClosed) {
  Servicio s;
  const std::string post = "POST /poi/submit HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n";
  const std::string otra = "GET /peers HTTP/1.1\r\nhost: x\r\n\r\n";
  struct Caso {
    const char* nombre;
    std::string bytes;
  };
  const std::vector<Caso> casos = {
      // The body's length cannot be known: never read as a body-less request and another one.
      {"last coding not chunked", post + "transfer-encoding: gzip\r\n\r\n" + otra},
      {"chunked, then another coding", post + "transfer-encoding: chunked, gzip\r\n\r\n" + otra},
      {"a second field with another coding", post + "transfer-encoding: chunked\r\ntransfer-encoding: gzip\r\n\r\n" + otra},
      // Lines without end fill the bounded input buffer.
      {"endless chunk extension", post + "transfer-encoding: chunked\r\n\r\n1;" + std::string(100'000, 'e')},
      {"oversized trailer", post + "transfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nx: " + std::string(100'000, 't')},
  };
  for (const auto& caso : casos) {
    apoyo::Conexion c(s.puerto());
    c.enviar(caso.bytes);
    const auto r = c.leer_respuesta();
    ASSERT_TRUE(r) << caso.nombre;
    EXPECT_EQ(r->estado, 400) << caso.nombre;
    EXPECT_EQ(r->cuerpo, "Bad request") << caso.nombre;
    EXPECT_EQ(r->cabecera("connection"), "close") << caso.nombre;
    EXPECT_FALSE(c.leer_respuesta(3s)) << caso.nombre;  // nothing more, then the close
  }
}

TEST_F(ServicioTest, H2cChecksRunWhenTheHeadersEnd) {
  Servicio s;
  apoyo::ClienteH2 c(s.puerto());
  const apoyo::Cabeceras json = {{"content-type", "application/json"}};
  // Every request is written at once, its body left open: the refusals come from the heads alone,
  // before any body byte, and the stream is then reset with NO_ERROR so the client stops sending.
  const auto grande = c.pedir("POST", "/poi/submit", {{"content-type", "application/json"}, {"content-length", "3000000"}},
                              "", false);
  const auto sin_tipo = c.pedir("POST", "/poi/submit", {}, "", false);
  // A small declared remainder is taken and dropped instead: no reset.
  const auto pequena = c.pedir("POST", "/no-existe", {{"content-length", "2"}}, "{", false);
  // The limiter takes one token per request, at its head: 17 more open uploads take the rest of
  // the 20 and the next one is refused at once.
  std::vector<std::int32_t> abiertas;
  for (int i = 0; i < 17; ++i) abiertas.push_back(c.pedir("POST", "/poi/submit", json, "{", false));
  const auto limitada = c.pedir("POST", "/poi/submit", json, "{", false);
  ASSERT_TRUE(c.correr(5s, [&] { return c.stream(grande).cerrado && c.stream(sin_tipo).cerrado && c.stream(limitada).cerrado; }));
  EXPECT_EQ(c.stream(grande).estado, 413);
  EXPECT_EQ(c.stream(grande).cuerpo, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(c.stream(sin_tipo).estado, 415);
  EXPECT_EQ(c.stream(limitada).estado, 429);
  for (auto id : {grande, sin_tipo, limitada}) {
    EXPECT_EQ(c.stream(id).rst, NGHTTP2_NO_ERROR) << id;
    EXPECT_LE(c.stream(id).enviado, 1u) << id;  // the "{" written with the head, if any
  }
  EXPECT_EQ(c.stream(pequena).estado, 404);
  c.continuar(pequena, "}", true);
  // The open uploads end and reach their handler.
  for (auto id : abiertas) c.continuar(id, "}", true);
  ASSERT_TRUE(c.correr(5s, [&] {
    return c.stream(pequena).cerrado &&
           std::all_of(abiertas.begin(), abiertas.end(), [&](auto id) { return c.stream(id).cerrado; });
  }));
  EXPECT_FALSE(c.stream(pequena).rst);
  for (auto id : abiertas) {
    EXPECT_EQ(c.stream(id).estado, 400) << id;
    EXPECT_EQ(c.stream(id).cuerpo, R"({"error":"atestacion invalida: missing field `attestation`"})") << id;
  }
}

TEST_F(ServicioTest, H2cUnfinishedBodiesAreBoundedPerConnection) {
  Servicio s;
  apoyo::ClienteH2 c(s.puerto());
  // Twelve uploads of 1.5 MB sent whole but none ended: unfinished bodies may hold half of the
  // connection's 16 MiB window; past that the newest is refused (REFUSED_STREAM, which a client
  // may retry) and its bytes are given back, so the older uploads can always go on.
  const std::string cuerpo = R"({"x":")" + std::string(1'500'000, 'a');
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(c.pedir("POST", "/poi/submit", {{"content-type", "application/json"}}, cuerpo, false));
  auto asentado = [&] {
    return std::all_of(ids.begin(), ids.end(), [&](auto id) {
      return c.stream(id).rst.has_value() || c.stream(id).enviado == cuerpo.size();
    });
  };
  ASSERT_TRUE(c.correr(20s, asentado));
  c.correr(1s);  // refusals of bytes still on their way
  std::size_t retenidos = 0;
  std::vector<std::int32_t> vivas;
  for (auto id : ids) {
    if (c.stream(id).rst) {
      EXPECT_EQ(*c.stream(id).rst, NGHTTP2_REFUSED_STREAM) << id;
    } else {
      retenidos += c.stream(id).enviado;
      vivas.push_back(id);
    }
  }
  EXPECT_LT(vivas.size(), ids.size());
  EXPECT_LE(retenidos, 8u << 20);
  EXPECT_EQ(vivas.front(), ids.front());  // the oldest is kept
  for (auto id : vivas) c.continuar(id, "\"}", true);
  ASSERT_TRUE(c.correr(10s, [&] {
    return std::all_of(vivas.begin(), vivas.end(), [&](auto id) { return c.stream(id).cerrado; });
  }));
  for (auto id : vivas) EXPECT_EQ(c.stream(id).cuerpo, R"({"error":"atestacion invalida: missing field `attestation`"})") << id;
}

TEST_F(ServicioTest, H2cInterleavedUploadsOfACommonClientAllComplete) {
  Servicio s;
  apoyo::DirTemporal dir;
  const auto fichero = dir / "cuerpo";
  std::string cuerpo = R"({"x":")";
  cuerpo.append(1 << 20, 'a');
  cuerpo += "\"}";
  std::ofstream(fichero, std::ios::binary) << cuerpo;
  std::string datos = "@";
  datos += fichero.string();
  // 1 MiB uploads multiplexed on one connection by curl, as many as fit in half the connection's
  // body window (16 MiB by default), where none is refused. Past it the newest is refused (the
  // test above), and curl 7.88 retries refused streams together on one fresh HTTP/1.1 connection,
  // writing the second request's head where the first one's body belongs: what the service then
  // answers depends on the client's timing, not on the service.
  constexpr int kSubidas = 7;
  std::vector<std::string> argv = {"curl", "--http2-prior-knowledge", "-sS", "--parallel", "--parallel-max",
                                   std::to_string(kSubidas), "--max-time", "60", "--interface", apoyo::origen_nuevo()};
  const std::string url = "http://127.0.0.1:" + std::to_string(s.puerto()) + "/poi/submit?n=";
  auto salida = [&](int i) { return (dir / "r").string() + std::to_string(i); };
  for (int i = 0; i < kSubidas; ++i) {
    if (i > 0) argv.push_back("--next");
    argv.insert(argv.end(), {"--data-binary", datos, "-H", "content-type: application/json", "-o",
                             salida(i), "-w", "%{http_code}\\n", url + std::to_string(i)});
  }
  apoyo::Proceso curl(argv, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(curl.esperar_fin(90s), 0);
  curl.esperar_lectores();
  std::string estados;
  for (int i = 0; i < kSubidas; ++i) estados += "400\n";
  EXPECT_EQ(curl.salida(), estados) << curl.errores();
  for (int i = 0; i < kSubidas; ++i) {
    std::ifstream f(salida(i));
    std::stringstream t;
    t << f.rdbuf();
    EXPECT_EQ(t.str(), R"({"error":"atestacion invalida: missing field `attestation`"})") << i;
  }
}

// How many of `conexiones` the server has closed by now.
std::size_t cerradas_ya(const std::vector<std::unique_ptr<apoyo::Conexion>>& conexiones) {
  std::size_t n = 0;
  for (const auto& c : conexiones) {
    pollfd p{c->fd(), POLLIN, 0};
    char b;
    if (::poll(&p, 1, 0) == 1 && ::recv(c->fd(), &b, 1, MSG_PEEK) <= 0) ++n;
  }
  return n;
}

// The same once it is `esperadas` (or after 10 s).
std::size_t cerradas(const std::vector<std::unique_ptr<apoyo::Conexion>>& conexiones, std::size_t esperadas) {
  std::size_t n = 0;
  for (int intento = 0; intento < 100 && (n = cerradas_ya(conexiones)) != esperadas; ++intento)
    std::this_thread::sleep_for(100ms);
  return n;
}

TEST_F(ServicioTest, ConnectionsAreCappedPerAddressAndInAll) {
  // This test holds well over a thousand sockets itself.
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < 2500) GTEST_SKIP() << "needs 2,500 descriptors";
  // Under a limit of 1,024 descriptors the service keeps a quarter for itself: 768 connections in
  // all, 512 from one address.
  Servicio s(Servicio::Orden{{"prlimit", "--nofile=1024:1024", apoyo::binario()}}, {});
  const auto p = s.puerto();
  const std::string a = apoyo::origen_nuevo();
  std::vector<std::unique_ptr<apoyo::Conexion>> de_a;
  for (int i = 0; i < 1100; ++i) de_a.push_back(std::make_unique<apoyo::Conexion>(p, a));
  EXPECT_EQ(cerradas(de_a, 588), 588u);  // accepted and closed at once: the backlog never fills
  EXPECT_TRUE(s.proceso().esperar_error("[unificado] tope de 512 conexiones por dirección alcanzado (" + a +
                                            "); las demás se cierran al aceptarlas\n", 5s));
  EXPECT_EQ(apoyo::get(p, "/peers").estado, 200);  // another address is served at once

  // 256 more from a second address fill the service; the next connection is closed.
  std::vector<std::unique_ptr<apoyo::Conexion>> de_b;
  const std::string b = apoyo::origen_nuevo();
  for (int i = 0; i < 256; ++i) de_b.push_back(std::make_unique<apoyo::Conexion>(p, b));
  std::vector<std::unique_ptr<apoyo::Conexion>> de_c;
  de_c.push_back(std::make_unique<apoyo::Conexion>(p));
  EXPECT_EQ(cerradas(de_c, 1), 1u);
  EXPECT_TRUE(s.proceso().esperar_error("[unificado] tope de 768 conexiones abiertas alcanzado; las demás se cierran al aceptarlas\n", 5s));
  EXPECT_EQ(cerradas(de_b, 0), 0u);

  // Once those go, 256 keep-alive connections from one address (a proxy, a benchmark) all work.
  de_a.clear();
  de_b.clear();
  const std::string e = apoyo::origen_nuevo();
  std::vector<std::unique_ptr<apoyo::Conexion>> de_e;
  for (int intento = 0; intento < 40; ++intento) {  // until the service has seen those closes
    de_e.clear();
    std::this_thread::sleep_for(250ms);
    for (int i = 0; i < 256; ++i) de_e.push_back(std::make_unique<apoyo::Conexion>(p, e));
    std::this_thread::sleep_for(100ms);
    if (cerradas_ya(de_e) == 0) break;
  }
  for (int vuelta = 0; vuelta < 2; ++vuelta) {
    for (auto& c : de_e) ASSERT_TRUE(c->enviar("GET /peers HTTP/1.1\r\nhost: x\r\n\r\n"));
    for (auto& c : de_e) {
      const auto r = c->leer_respuesta();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->estado, 200);
    }
  }
  // One line per cap, once.
  const auto errores = s.proceso().errores();
  EXPECT_EQ(std::count(errores.begin(), errores.end(), '\n'), 2 + 1);  // with the secret warning
}

TEST_F(ServicioTest, BrokenAndSlowClients) {
  Servicio s;
  const auto p = s.puerto();
  {
    apoyo::Conexion c(p);
    ASSERT_TRUE(c.enviar("\x16\x03\x01garbage\r\n\r\n"));
    auto r = c.leer_respuesta();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->estado, 400);
    EXPECT_TRUE(c.cerrada_por_el_otro(2s));
  }
  {
    apoyo::Conexion c(p);
    ASSERT_TRUE(c.enviar("GET /peers HTTP/1.1\r\nx: " + std::string(20000, 'a') + "\r\n\r\n"));
    auto r = c.leer_respuesta();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->estado, 431);
  }
  {
    // A body announced bigger than the limit is refused before it is sent.
    apoyo::Conexion c(p);
    ASSERT_TRUE(c.enviar("POST /poi/submit HTTP/1.1\r\ncontent-type: application/json\r\ncontent-length: 99999999\r\n\r\n"));
    auto r = c.leer_respuesta();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->estado, 413);
    EXPECT_TRUE(c.cerrada_por_el_otro(2s));
  }
}

// A request that never ends, and a connection that never sends anything, are closed: the
// service's server with its limits of 15 s and 60 s given as 2 s and 3 s.
TEST(ServicioLimites, ARequestThatNeverEndsAndASilentConnectionAreClosed) {
  marco::Router r;
  r.get("/peers", [](marco::Contexto&) { return marco::responder_json(nlohmann::json::array()); });
  marco::LimitesConexion limites;
  limites.peticion = 2s;
  limites.inactiva = 3s;
  apoyo::ServidorEnProceso servidor(std::move(r), limites);
  const auto p = servidor.puerto();
  apoyo::Conexion lenta(p), muda(p);
  ASSERT_TRUE(lenta.enviar("GET /peers HTTP/1.1\r\nhost: x\r\n"));
  ASSERT_TRUE(muda.enviar("PRI * HTTP/2.0\r\n"));
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_TRUE(lenta.cerrada_por_el_otro(limites.peticion + 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, limites.peticion - 500ms);
  EXPECT_EQ(apoyo::get(p, "/peers").estado, 200);  // the server is unaffected
  // Truncated h2 preface, then silence: also closed (idle limit).
  EXPECT_TRUE(muda.cerrada_por_el_otro(limites.inactiva + 3s));
}

}  // namespace
