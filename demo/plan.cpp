/*
 * Turns the plan's fixed table into what the demo needs while running: a client's loopback source
 * address, a node found by its name, and the environment each node's service starts with.
 */
#include "plan.hpp"

namespace demo {

std::string origen(Rol rol, std::size_t nodo, int extra) {
  return "127.77." + std::to_string(static_cast<int>(rol)) + "." + std::to_string(nodo + 1 + 10 * extra);
}

const Nodo* buscar(const std::string& nombre) {
  for (const auto& n : kNodos)
    if (nombre == n.nombre) return &n;
  return nullptr;
}

std::vector<std::string> entorno(const Nodo& n, const std::string& dir) {
  const std::string local = "http://127.0.0.1:";
  const std::string carpeta = dir + "/" + n.nombre;
  return {
      "PUERTO=" + std::to_string(n.servicio),
      std::string("TALVEK_NODO=") + n.nombre,
      "NODO_RPC=" + local + std::to_string(n.rpc),
      "ZMQ_BLOQUES=tcp://127.0.0.1:" + std::to_string(n.zmq_bloques),
      "ZMQ_TX=tcp://127.0.0.1:" + std::to_string(n.zmq_tx),
      "ZK_URL=" + local + std::to_string(n.zk),
      "MODELO_URL=" + local + std::to_string(n.modelo),
      std::string("MODELO_NOMBRE=") + kModelo,
      "NUVEL_URL=" + local + std::to_string(n.motor),
      "RUTA_FEDERACION=" + carpeta + "/federacion.json",
      "RUTA_MEMORIA_MIREL=" + carpeta + "/mirel_memoria.json",
      "RUTA_SHA256SUMS=" + carpeta + "/SHA256SUMS",
  };
}

}  // namespace demo
