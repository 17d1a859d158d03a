// The real binary on a real socket: start-up, the refusals of the route table over HTTP/1.1 and
// h2c, the limiter, and what the server does with broken or slow clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"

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
    if (!apoyo::sin_ficheros_de_secreto()) GTEST_SKIP() << "this machine has a secret file in /run or /opt/secrets";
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
  r = apoyo::pedir_h2(p, "POST", "/poi/submit", std::string(2'097'153, ' '), {{"content-type", "application/json"}});
  EXPECT_EQ(r.estado, 413);
  r = apoyo::pedir_h2(p, "POST", "/poi/submit", R"({"attestation":{}})", {{"content-type", "application/json"}});
  EXPECT_EQ(r.estado, 400);
  EXPECT_EQ(r.json()["error"], "atestacion invalida: missing field `address`");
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
  // A request that never ends, and a connection that never sends anything, are closed.
  apoyo::Conexion lenta(p), muda(p);
  ASSERT_TRUE(lenta.enviar("GET /peers HTTP/1.1\r\nhost: x\r\n"));
  ASSERT_TRUE(muda.enviar("PRI * HTTP/2.0\r\n"));
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_TRUE(lenta.cerrada_por_el_otro(25s));
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, 14s);
  EXPECT_EQ(apoyo::get(p, "/peers").estado, 200);  // the service is unaffected
  // Truncated h2 preface, then silence: also closed (idle limit).
  EXPECT_TRUE(muda.cerrada_por_el_otro(70s));
}

}  // namespace
