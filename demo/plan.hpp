// The demo network's plan: three nodes of the service on loopback, each with its own stand-ins
// and ports, and the 127.x.y.z source address of every demo client. The seed node and its
// reward engine sit on the panel's fixed ports (8151 and 5000).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace demo {

struct Nodo {
  const char* nombre;
  std::uint16_t servicio;     // the service's PUERTO
  std::uint16_t rpc;          // chain node JSON-RPC
  std::uint16_t zmq_bloques;  // chain node block feed (ZeroMQ PUB)
  std::uint16_t zmq_tx;       // chain node transaction feed
  std::uint16_t zk;           // proving service
  std::uint16_t modelo;       // chat-completions endpoint
  std::uint16_t motor;        // nuvel reward engine
};

inline constexpr std::array<Nodo, 3> kNodos = {{
    {"seed", 8151, 18151, 28151, 28152, 18161, 18171, 5000},
    {"norte", 8152, 18152, 28153, 28154, 18162, 18172, 5002},
    {"sur", 8153, 18153, 28155, 28156, 18163, 18173, 5003},
}};

inline constexpr const char* kModelo = "mirel-reglas-demo";
// The chain's height when the demo starts; the sealed memory is written against it.
inline constexpr std::uint64_t kAlturaInicial = 241000;

// Source addresses of the demo's clients, one role and node each: 127.77.<role>.<node + 1>.
enum class Rol : int { sensor = 1, relevo = 2, ws = 3, firmante = 4, worker = 5, swaps = 6, guardian = 7 };
std::string origen(Rol rol, std::size_t nodo, int extra = 0);

const Nodo* buscar(const std::string& nombre);

// The node's environment for the service, one VAR=value per entry; `dir` holds its files.
std::vector<std::string> entorno(const Nodo& n, const std::string& dir);

}  // namespace demo
