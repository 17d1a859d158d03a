// The request log of the real binary: with SPDLOG_LEVEL=info one line per request on standard
// error, whatever the protocol; at the default level none.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "apoyo/cliente.hpp"
#include "apoyo/cliente_h2.hpp"
#include "apoyo/servicio.hpp"
#include "eventos/apoyo_eventos.hpp"

namespace {

using namespace std::chrono_literals;

struct Linea {
  std::string ip, protocolo, metodo, camino;
  int estado = 0;
  std::size_t bytes = 0;
};

// The request lines of a standard error text, by protocol; other lines are left out.
std::multimap<std::string, Linea> lineas(const std::string& errores) {
  // A line counts only if it matches whole: a UTC timestamp with microseconds, a loopback address,
  // the protocol, method, path, a three-digit status and two numbers; the static regex is compiled
  // once.
  static const std::regex forma(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (127\.\d+\.\d+\.\d+) (h1|h2c|ws) (\S+) (\S+) (\d{3}) (\d+) (\d+)$)");
  std::multimap<std::string, Linea> r;
  std::istringstream in(errores);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, forma)) continue;
    // Keyed by protocol, so `find("h1")` gives that protocol's line, and a multimap keeps repeated
    // lines so the size check still counts them.
    r.emplace(m[2], Linea{m[1], m[2], m[3], m[4], std::stoi(m[5]), std::stoul(m[6])});
  }
  return r;
}

class RegistroPeticiones : public ::testing::Test {
 protected:
  void SetUp() override {
    APOYO_SIN_FICHEROS_DE_SECRETO();
  }
};

TEST_F(RegistroPeticiones, AtInfoEveryRequestIsALineOnStandardError) {
  apoyo::Servicio s(apoyo::Entorno{{"SPDLOG_LEVEL", "info"}});
  // Each client gets its own source address, so each log line can be matched to its client by IP.
  const std::string ip_h1 = apoyo::origen_nuevo(), ip_h2 = apoyo::origen_nuevo();
  const auto h1 = apoyo::get(s.puerto(), "/peers?clave=no-se-escribe", ip_h1);
  ASSERT_EQ(h1.estado, 200);
  apoyo::ClienteH2 h2(s.puerto(), ip_h2);
  const auto id = h2.pedir("POST", "/poi/submit", {}, "{}");  // no content type: 415
  ASSERT_TRUE(h2.correr(5s, [&] { return h2.stream(id).cerrado; }));
  { eventos_prueba::ClienteWs ws(s.puerto()); }
  // Lines may be written after the replies arrive, so the test waits for the last two before
  // parsing; a WebSocket upgrade logs status 101 with 0 bytes.
  ASSERT_TRUE(s.proceso().esperar_error(" ws GET /ws 101 0 ", 5s)) << s.proceso().errores();
  ASSERT_TRUE(s.proceso().esperar_error(" h2c POST /poi/submit 415 ", 5s)) << s.proceso().errores();

  const auto l = lineas(s.proceso().errores());
  // Exactly three lines, one per protocol: no request is logged twice or missed.
  ASSERT_EQ(l.size(), 3u) << s.proceso().errores();
  const Linea& a = l.find("h1")->second;
  EXPECT_EQ(a.ip, ip_h1);
  EXPECT_EQ(a.metodo, "GET");
  EXPECT_EQ(a.camino, "/peers");  // the query is never written
  EXPECT_EQ(a.estado, 200);
  EXPECT_EQ(a.bytes, h1.cuerpo.size());
  const Linea& b = l.find("h2c")->second;
  EXPECT_EQ(b.ip, ip_h2);
  EXPECT_EQ(b.metodo, "POST");
  EXPECT_EQ(b.bytes, h2.stream(id).cuerpo.size());
  const Linea& c = l.find("ws")->second;
  // The WebSocket client connects from an address of its own, unlike the other two.
  EXPECT_NE(c.ip, ip_h1);
  EXPECT_NE(c.ip, ip_h2);
  EXPECT_EQ(s.proceso().salida().find(" h1 "), std::string::npos);  // standard error only
}

TEST_F(RegistroPeticiones, TheDefaultLevelWritesNoRequestLine) {
  apoyo::Servicio s;
  EXPECT_EQ(apoyo::get(s.puerto(), "/peers").estado, 200);
  apoyo::ClienteH2 h2(s.puerto());
  const auto id = h2.pedir("GET", "/no-existe");
  ASSERT_TRUE(h2.correr(5s, [&] { return h2.stream(id).cerrado; }));
  { eventos_prueba::ClienteWs ws(s.puerto()); }
  // With no line to wait for, a fixed pause gives any late line time to reach standard error
  // before the check.
  std::this_thread::sleep_for(200ms);
  const std::string errores = s.proceso().errores();
  EXPECT_TRUE(lineas(errores).empty()) << errores;
  // The path must not appear in any form, not only in a well-formed request line.
  EXPECT_EQ(errores.find("/no-existe"), std::string::npos) << errores;
}

}  // namespace
