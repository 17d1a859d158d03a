// velmora-demo: the stand-ins of scripts/demo.sh.
//   velmora-demo plan <node> <dir>   the node's environment for the service, one VAR=value a line
//   velmora-demo red <dir>           every stand-in of the three nodes, until killed
//   velmora-demo ws <port>           a WebSocket client printing a node's live events
// `red` reads the shared HMAC secret from the file named by VELMORA_DEMO_SECRETO (every byte,
// as the nodes read theirs) and the webhook key from BRIDGE_WEBHOOK_SECRET.
#include <zmq.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "actividad.hpp"
#include "cadena.hpp"
#include "ficheros.hpp"
#include "marco/fichero.hpp"
#include "plan.hpp"
#include "red.hpp"
#include "relevos.hpp"
#include "sensores.hpp"
#include "vecinos.hpp"
#include "ws_cliente.hpp"

namespace {

int uso() {
  std::cerr << "uso: velmora-demo plan <seed|norte|sur> <dir> | red <dir> | ws <puerto>\n";
  return 2;
}

int red(const std::string& dir) {
  const char* ruta = std::getenv("VELMORA_DEMO_SECRETO");
  const auto secreto = ruta ? marco::leer_fichero(ruta) : std::nullopt;
  if (!secreto || secreto->empty()) {
    std::cerr << "[red] VELMORA_DEMO_SECRETO debe nombrar el fichero del secreto HMAC compartido\n";
    return 2;
  }
  if (!demo::ficheros::escribir(dir)) {
    std::cerr << "[red] no se pudieron escribir los ficheros de los nodos en " << dir << "\n";
    return 1;
  }
  boost::asio::io_context ioc(1);
  demo::Red r(ioc);
  r.secreto = *secreto;
  if (const char* w = std::getenv("BRIDGE_WEBHOOK_SECRET")) r.secreto_webhook = w;
  r.zmq = zmq_ctx_new();
  // Each node's neighbourhood: seed is fast and calm first, norte's proving service has
  // outages, sur's is slow and its mempool starts congested (its resonance falls below 0.5).
  const double fases[] = {300, 420, 0};
  const double zk_min[] = {15, 40, 450}, zk_max[] = {60, 140, 900};
  for (std::size_t i = 0; i < r.vecinos.size(); ++i) {
    auto& v = r.vecinos[i];
    v.nodo = &demo::kNodos[i];
    v.fase_s = fases[i];
    v.zk_ms_min = zk_min[i];
    v.zk_ms_max = zk_max[i];
    v.zk_con_cortes = i == 1;
    // The engine's genesis holders.
    v.saldos = {{"kovr1qtesoreria0demo", 25000.0}, {"kovr1qfundacion0demo", 12000.0}, {"kovr1qmineros0demo", 4250.5}};
  }
  try {
    demo::cadena::arrancar(r);
    demo::vecinos::arrancar(r);
  } catch (const std::exception& e) {
    std::cerr << "[red] no se pudo abrir el puerto " << e.what() << "\n";
    return 1;
  }
  demo::sensores::arrancar(r);
  demo::relevos::arrancar(r);
  demo::actividad::arrancar(r);
  std::string resumen;
  for (const auto& n : demo::kNodos)
    resumen += std::string(resumen.empty() ? "" : "; ") + n.nombre + ": nodo de cadena :" + std::to_string(n.rpc) +
               " (zmq :" + std::to_string(n.zmq_bloques) + "/:" + std::to_string(n.zmq_tx) + "), motor nuvel :" +
               std::to_string(n.motor) + ", zk :" + std::to_string(n.zk) + ", modelo :" + std::to_string(n.modelo);
  demo::anunciar("[red] listo: " + resumen);
  ioc.run();
  return 1;
}

}  // namespace

int main(int argc, char** argv) try {
  const std::string orden = argc > 1 ? argv[1] : "";
  if (orden == "plan" && argc == 4) {
    const demo::Nodo* n = demo::buscar(argv[2]);
    if (!n) return uso();
    for (const auto& l : demo::entorno(*n, argv[3])) std::cout << l << "\n";
    return 0;
  }
  if (orden == "red" && argc == 3) return red(argv[2]);
  if (orden == "ws" && argc == 3) {
    demo::ws_cliente::ejecutar(static_cast<std::uint16_t>(std::stoi(argv[2])), demo::origen(demo::Rol::ws, 0));
    return 1;
  }
  return uso();
} catch (const std::exception& e) {
  std::cerr << "velmora-demo: " << e.what() << "\n";
  return 1;
}
