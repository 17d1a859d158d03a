#include "sensores.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <vector>

#include "http_demo.hpp"

namespace demo::sensores {

namespace {

using json = nlohmann::json;

enum class Forma { barrido, insistente, lento };

struct Atacante {
  const char* ip;
  Forma forma;
  std::vector<std::size_t> nodos;   // indices into kNodos
  std::vector<std::uint16_t> puertos;
  std::uint8_t ttl;                 // as it reaches the sensor
  std::vector<std::uint8_t> flags;  // TCP flag bytes it uses
};

constexpr std::size_t S = 0, N = 1, U = 2;  // seed, norte, sur
constexpr std::size_t kAtrasoMaximo = 2000;

const std::vector<std::uint16_t> kPuertosComunes = {21,  22,   23,   25,   53,   80,   110,  111,  135,  139,
                                                    143, 443,  445,  993,  995,  1723, 3306, 3389, 5900, 8080,
                                                    8108, 8332, 8333, 9000, 9090};

// Documentation ranges only: these are texts in the records, never contacted.
const std::vector<Atacante>& reparto() {
  static const std::vector<Atacante> r = {
      // Port sweepers: seed sees four of them, norte and sur two each.
      {"203.0.113.45", Forma::barrido, {S, N, U}, kPuertosComunes, 52, {0x02}},
      {"198.51.100.77", Forma::barrido, {S, N}, kPuertosComunes, 116, {0x02, 0x29}},
      {"192.0.2.200", Forma::barrido, {S}, kPuertosComunes, 47, {0x01, 0x00}},
      {"203.0.113.9", Forma::barrido, {S, U}, kPuertosComunes, 243, {0x02}},
      // Insistent probers of the node's own ports.
      {"198.51.100.23", Forma::insistente, {S}, {22}, 50, {0x02, 0x18}},
      {"203.0.113.120", Forma::insistente, {N}, {8108}, 119, {0x02}},
      {"192.0.2.66", Forma::insistente, {U, N}, {8332}, 57, {0x02, 0x10}},
      {"198.51.100.140", Forma::insistente, {U}, {22, 2222}, 111, {0x02}},
      // Slow scanners: a few ports, now and then.
      {"192.0.2.14", Forma::lento, {S}, {22, 80}, 54, {0x02}},
      {"192.0.2.91", Forma::lento, {N}, {443}, 121, {0x02}},
      {"198.51.100.5", Forma::lento, {U}, {8108, 8333}, 60, {0x02}},
      {"198.51.100.201", Forma::lento, {S, N}, {3389}, 113, {0x02}},
      {"203.0.113.66", Forma::lento, {N, U}, {23, 2323}, 238, {0x02}},
      {"203.0.113.201", Forma::lento, {S, U}, {5900, 5901, 5902}, 49, {0x02}},
      {"192.0.2.150", Forma::lento, {U}, {6379}, 58, {0x02}},
      {"198.51.100.33", Forma::lento, {S}, {8080, 8443}, 124, {0x02}},
  };
  return r;
}

std::uint64_t ahora_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One attacker against one node, for the life of the demo.
Tarea<void> atacar(Red& red, const Atacante& a, std::size_t nodo) {
  double pausa_min = 30, pausa_max = 90;
  if (a.forma == Forma::barrido) pausa_min = 4, pausa_max = 7;
  if (a.forma == Forma::insistente) pausa_min = 2, pausa_max = 4;
  // Everyone shows up within the first quarter minute.
  co_await dormir(std::chrono::milliseconds(static_cast<int>(red.uniforme(500, 15000))));
  for (std::size_t n = 0;; ++n) {
    const std::uint16_t puerto =
        a.forma == Forma::barrido ? a.puertos[n % a.puertos.size()] : a.puertos[red.entero(0, a.puertos.size() - 1)];
    red.vecinos[nodo].pendientes.push_back({
        {"ts", ahora_ns()},
        {"src_ip", a.ip},
        {"dst_port", puerto},
        {"proto", "tcp"},
        {"tcp_flags", a.flags[red.entero(0, a.flags.size() - 1)]},
        {"pkt_size", red.entero(0, 3) == 0 ? 74 : 60},
        {"ttl", a.ttl},
        {"iface", "eth0"},
    });
    co_await dormir(std::chrono::milliseconds(static_cast<int>(red.uniforme(pausa_min, pausa_max) * 1000)));
  }
}

// The node's sensor: whatever was seen in the last second, as one batch.
Tarea<void> alimentar(Red& red, std::size_t nodo) {
  Vecinos& v = red.vecinos[nodo];
  const std::string origen_sensor = origen(Rol::sensor, nodo);
  for (;;) {
    co_await dormir(std::chrono::seconds(1));
    if (v.pendientes.empty()) continue;
    json lote = json::array();
    lote.swap(v.pendientes);
    auto r = co_await pedir(origen_sensor, v.nodo->servicio, "POST", "/xdp/evento", lote.dump());
    if (r && r->estado == 200) continue;
    // The node is not up yet: the records wait for the next batch, a bounded backlog.
    if (lote.size() + v.pendientes.size() > kAtrasoMaximo) continue;
    for (auto& e : v.pendientes) lote.push_back(std::move(e));
    v.pendientes = std::move(lote);
  }
}

}  // namespace

void arrancar(Red& red) {
  for (const auto& a : reparto())
    for (std::size_t nodo : a.nodos) boost::asio::co_spawn(red.ioc, atacar(red, a, nodo), boost::asio::detached);
  for (std::size_t i = 0; i < red.vecinos.size(); ++i)
    boost::asio::co_spawn(red.ioc, alimentar(red, i), boost::asio::detached);
}

}  // namespace demo::sensores
