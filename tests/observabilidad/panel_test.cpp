#include "observabilidad/panel.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "apoyo/cliente.hpp"
#include "marco/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "apoyo/servidor_falso.hpp"

namespace panel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kNota = "one read instead of twenty; nulls mean not measurable right now, never a placeholder value";

TEST(Panel, NullsForWhatCouldNotBeRead) {
  json r = componer({std::nullopt, R"({"total":0})", "<html>no</html>", R"({"error":"caido"})"});
  EXPECT_EQ(r, (json{{"atomic_swap", {{"total", 0}}},
                     {"federation", nullptr},
                     {"modules_alive", 2},
                     {"modules_total", 4},
                     {"note", kNota},
                     {"nuvel", {{"error", "caido"}}},
                     {"rule", "modules run together or not at all"},
                     {"shield", nullptr}}));
  // A body that is the literal null counts as not alive; any other JSON value as alive.
  r = componer({"null", "[]", "0", "\"\""});
  EXPECT_EQ(r["modules_alive"], 3);
  EXPECT_TRUE(r["shield"].is_null());
  EXPECT_EQ(r["federation"], 0);
}

TEST(Panel, SourcesAreReadAtOnce) {
  // Three slow sources and a failing one: the group takes as long as the slowest, not the sum,
  // and gives each outcome in the order asked.
  std::vector<std::unique_ptr<apoyo::ServidorFalso>> lentos;
  std::vector<marco::cliente::Solicitud> solicitudes;
  for (int i = 0; i < 3; ++i) {
    lentos.push_back(std::make_unique<apoyo::ServidorFalso>([i](const apoyo::PeticionRecibida&) {
      return apoyo::Contestacion{200, std::to_string(i), "application/json", 1500ms};
    }));
    solicitudes.push_back({marco::Metodo::get, lentos.back()->url() + "/x", "", "", 5s});
  }
  solicitudes.insert(solicitudes.begin() + 1, {marco::Metodo::get, "http://127.0.0.1:9/x", "", "", 5s});
  boost::asio::io_context ioc;
  auto futuro = boost::asio::co_spawn(ioc, marco::cliente::pedir_todas(std::move(solicitudes)), boost::asio::use_future);
  const auto inicio = std::chrono::steady_clock::now();
  ioc.run();
  const auto duracion = std::chrono::steady_clock::now() - inicio;
  const auto r = futuro.get();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_FALSE(r[1].ok());
  for (auto [i, cuerpo] : {std::pair{0, "0"}, {2, "1"}, {3, "2"}}) {
    ASSERT_TRUE(r[i].ok()) << r[i].error();
    EXPECT_EQ(r[i]->cuerpo, cuerpo);
  }
  EXPECT_LT(duracion, 4000ms);
}

// ------------------------------------------------------------------------------------------
// Against the real binary. The panel's addresses are fixed (ports 8151 and 5000), so the test
// runs in a network namespace of its own: nothing else on the machine can hold those ports or
// see what the test starts there.

// Moves the calling thread into a new network namespace and brings its loopback up.
bool red_propia(std::string& fallo) {
  if (::unshare(CLONE_NEWNET) != 0) {
    fallo = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  ::close(fd);
  if (!ok) fallo = std::string("loopback up: ") + std::strerror(errno);
  return ok;
}

json panel(std::uint16_t puerto) {
  const auto r = apoyo::get(puerto, "/panel/estado");
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.cabecera("content-type"), "application/json");
  return r.json();
}

// The panel's view of one of the service's own documents: the document itself, or null when the
// route does not answer JSON.
json directo(std::uint16_t puerto, const std::string& ruta) {
  json v = json::parse(apoyo::get(puerto, ruta).cuerpo, nullptr, false);
  return v.is_discarded() ? json(nullptr) : v;
}

void recorrido(bool& omitido, std::string& motivo) {
  if (!red_propia(motivo)) {
    omitido = true;
    return;
  }
  apoyo::ServidorFalso motor(
      [](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{500, R"({"error":"motor caido"})"}; }, 5000);

  // Listening elsewhere than 8151: its own three sources are null; an engine error page that
  // is JSON is passed through and counted.
  {
    apoyo::Servicio otro;
    EXPECT_EQ(panel(otro.puerto()), (json{{"atomic_swap", nullptr},
                                          {"federation", nullptr},
                                          {"modules_alive", 1},
                                          {"modules_total", 4},
                                          {"note", kNota},
                                          {"nuvel", {{"error", "motor caido"}}},
                                          {"rule", "modules run together or not at all"},
                                          {"shield", nullptr}}));
    const auto pedidas = motor.recibidas();
    ASSERT_EQ(pedidas.size(), 1u);
    EXPECT_EQ(pedidas[0].metodo, "GET");
    EXPECT_EQ(pedidas[0].objetivo, "/status");
  }

  apoyo::Servicio s(apoyo::Entorno{{"PUERTO", "8151"}});
  ASSERT_EQ(s.puerto(), 8151);
  motor.cambiar([](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{200, R"({"kovr1a":1.5})"}; });
  const json oferta{{"hash", std::string(64, 'c')}, {"cadena_origen", "KOVR"}, {"cadena_destino", "BTC"},
                    {"cantidad_origen", 1},         {"cantidad_destino", 2},   {"expira_bloque", 3},
                    {"estado", ""}};
  ASSERT_EQ(apoyo::post_json(8151, "/edge/htlc/proponer", oferta.dump()).json()["ok"], true);

  json p = panel(8151);
  json swaps = directo(8151, "/edge/htlc");
  ASSERT_EQ(p["atomic_swap"]["swaps"].size(), 1u);
  p["atomic_swap"]["swaps"][0].erase("edad_s");
  swaps["swaps"][0].erase("edad_s");
  EXPECT_EQ(p["atomic_swap"], swaps);
  EXPECT_EQ(p["nuvel"], (json{{"kovr1a", 1.5}}));
  EXPECT_EQ(p["shield"].is_null(), directo(8151, "/talvek/escudo").is_null());
  EXPECT_EQ(p["federation"].is_null(), directo(8151, "/federacion/amenazas").is_null());
  int vivos = 0;
  for (const char* k : {"shield", "atomic_swap", "federation", "nuvel"}) vivos += p[k].is_null() ? 0 : 1;
  EXPECT_EQ(p["modules_alive"], vivos);

  // An engine that never answers costs the 5 s limit and reads as null.
  motor.cambiar([](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{200, "{}", "application/json", 60s}; });
  const auto inicio = std::chrono::steady_clock::now();
  const json lento = panel(8151);
  const auto duracion = std::chrono::steady_clock::now() - inicio;
  EXPECT_TRUE(lento["nuvel"].is_null());
  EXPECT_EQ(lento["modules_alive"], vivos - 1);
  EXPECT_GE(duracion, 4900ms);
  EXPECT_LT(duracion, 8s);
}

TEST(PanelServicio, ReadsItsFixedSources) {
  APOYO_SIN_FICHEROS_DE_SECRETO();
  bool omitido = false;
  std::string motivo;
  std::thread hilo([&] { recorrido(omitido, motivo); });  // the namespace belongs to this thread only
  hilo.join();
  if (omitido) GTEST_SKIP() << "needs a network namespace of its own (root): " << motivo;
}

}  // namespace
}  // namespace panel
