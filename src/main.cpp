// Start-up: runtime, logger, secret, the state objects and their loops in their fixed order,
// the route table behind the limiter, then the port.
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "amenazas/amenazas.hpp"
#include "amenazas/federacion.hpp"
#include "amenazas/malla.hpp"
#include "amenazas/puente.hpp"
#include "amenazas/vivazadevizo.hpp"
#include "cadena/estado.hpp"
#include "cadena/red.hpp"
#include "contribuidores/contribuidores.hpp"
#include "documentos/doctrina.hpp"
#include "documentos/memoria_zk.hpp"
#include "eventos/webhooks.hpp"
#include "eventos/websocket.hpp"
#include "eventos/zmq.hpp"
#include "marco/consola.hpp"
#include "marco/entorno.hpp"
#include "marco/limitador.hpp"
#include "marco/notificar.hpp"
#include "marco/orden.hpp"
#include "marco/reloj.hpp"
#include "marco/rutas.hpp"
#include "marco/runtime.hpp"
#include "marco/secreto.hpp"
#include "marco/servidor.hpp"
#include "marco/servidor_registro.hpp"
#include "memoria/memoria_onchain.hpp"
#include "minero/minero_api.hpp"
#include "memoria/sello_zk.hpp"
#include "observabilidad/metricas.hpp"
#include "operador/constitucion.hpp"
#include "operador/fuentes.hpp"
#include "operador/mirel.hpp"
#include "operador/operadora.hpp"
#include "observabilidad/panel.hpp"
#include "observabilidad/resonancia.hpp"
#include "swaps/edge_htlc.hpp"
#include "swaps/swarm.hpp"
#include "tesoreria/tesoreria.hpp"

namespace {

// The HTTP stack's diagnostic logger: standard output, errors only unless SPDLOG_LEVEL says
// otherwise (e.g. SPDLOG_LEVEL=debug); colours follow the terminal. From level info, the request
// log too, one line per request on standard error.
void instalar_registro() {
  auto registro = spdlog::stdout_color_mt("http");
  spdlog::set_default_logger(registro);
  spdlog::set_level(spdlog::level::err);
  spdlog::cfg::load_env_levels();
  marco::preparar_registro_peticiones();  // the request log, on standard error from level info
}

[[noreturn]] void parar(const std::string& mensaje) {
  marco::linea_error(mensaje);
  std::_Exit(1);
}

}  // namespace

int main() try {
  // 1. The runtime: one thread per available CPU, each with its own event loop; first the
  // open-file limit is raised as far as the system allows (the server's connection caps are
  // taken from it).
  marco::elevar_limite_ficheros();
  marco::Runtime runtime;
  runtime.arrancar();
  // Every background loop runs on the runtime's first loop and on the system's clock.
  const std::shared_ptr<marco::Reloj> reloj = marco::reloj_del_sistema();
  // 2. Diagnostic logger.
  instalar_registro();
  // 3. The shared secret; without one the process ends here, before anything else is built.
  std::string secreto = marco::cargar_secreto();
  // 4. Status and attestations.
  const std::string rpc = marco::variable_o("NODO_RPC", "http://127.0.0.1:8332");
  const std::string zk = marco::variable_o("ZK_URL", "http://127.0.0.1:8126");
  auto estado = std::make_shared<cadena::Estado>(cadena::Config{std::move(secreto), rpc});
  // The route table: each subsystem's routes are registered where its state is built, in this
  // order (a path's methods are listed in the order they were registered).
  marco::Router app = cadena::router(estado);
  // 5. Worker swarm, then the threat registry.
  auto registro_swarm = std::make_shared<swarm::RegistroSwarm>();
  auto registro_amenazas = std::make_shared<amenazas::RegistroAmenazas>();
  app.fusionar(amenazas::router(registro_amenazas));
  // 6. Swap offers.
  auto registro_htlc = std::make_shared<edge_htlc::RegistroHtlc>();
  app.fusionar(edge_htlc::router(registro_htlc));
  // 7. Resonance monitor: its loop measures at once, then every 30 s.
  auto monitor = std::make_shared<resonancia::Resonancia>(rpc, zk);
  marco::lanzar(runtime, resonancia::bucle(monitor, registro_amenazas, reloj, std::chrono::seconds(30)));
  app.fusionar(resonancia::router(monitor));
  // 8. Webhook receiver.
  auto vistos = std::make_shared<webhooks::Vistos>();
  app.fusionar(webhooks::router(vistos));
  // 9. The operator: its decision loop (first cycle 60 s after start) and its routes.
  auto operador = std::make_shared<mirel::Mirel>(marco::variable_o("MODELO_URL", "http://127.0.0.1:8090"),
                                                 marco::variable_o("MODELO_NOMBRE", mirel::kModeloPorDefecto),
                                                 mirel::lector(registro_amenazas, registro_swarm, monitor));
  marco::lanzar(runtime, mirel::bucle(operador, reloj));
  app.fusionar(mirel::router(operador));
  // 10. Federated threat store: loads its file, then its save loop (first save 60 s after start).
  auto federada = federacion::Federacion::nueva(marco::variable_o("RUTA_FEDERACION", "/var/lib/velmora/federacion.json"));
  marco::lanzar(runtime, federacion::bucle_guardado(federada, reloj));
  app.fusionar(federacion::router(federada));
  // 11. Sealed decision memory: loaded from its file here, then its persistence loop (first save
  // 60 s after start).
  auto memoria = memoria_onchain::MemoriaOnChain::nueva(
      marco::variable_o("RUTA_MEMORIA_MIREL", "/var/lib/velmora/mirel_memoria.json"));
  marco::lanzar(runtime, memoria_onchain::bucle_guardado(memoria, reloj));
  app.fusionar(memoria_onchain::router(memoria));
  // 12. The seal report over the memory.
  auto sello = std::make_shared<sello_zk::EstadoSello>(zk, memoria);
  app.fusionar(sello_zk::router(sello));
  // 13. The chain height loop of the memory: first query at once.
  marco::lanzar(runtime, memoria_onchain::bucle_altura(memoria, rpc, reloj));
  // 14. The operator's rules of action and its constitution.
  auto rol = std::make_shared<operadora::Operadora>(operadora::activa_desde(marco::variable("MIREL_OPERADORA")));
  app.fusionar(operadora::router(rol));
  app.fusionar(constitucion::router(std::make_shared<constitucion::Constitucion>()));
  // 15. Bridge relay. It feeds the mesh, so the mesh is built here, before the bridge starts
  // (its first pass is 30 s away either way).
  const std::string nodo = marco::variable_o("TALVEK_NODO", "seed");
  auto malla_ataques = std::make_shared<malla::Malla>();
  marco::lanzar(runtime, puente::bucle(nodo, registro_amenazas, federada, malla_ataques, reloj));
  // 16. The mesh's router.
  app.fusionar(malla::router(malla_ataques));
  // 17. Treasury book and its hourly check.
  auto tesoreria_estado = std::make_shared<tesoreria::Tesoreria>();
  app.fusionar(tesoreria::router(tesoreria_estado));
  marco::lanzar(runtime, tesoreria::bucle(tesoreria_estado, reloj, marco::linea_salida));
  // 18. Contributor onboarding: the published checksums, read once; the seed node's address
  // shown to contributors (NODO_SEMILLA, by default the network's first seed).
  contribuidores::Binarios publicados =
      contribuidores::cargar_sumas(marco::variable_o("RUTA_SHA256SUMS", "/opt/descargas/SHA256SUMS"));
  marco::linea_salida(contribuidores::linea_carga(publicados.size()));
  // iptables is looked up once, in the trusted folders of PATH (marco::buscar_programa).
  auto iptables = marco::buscar_programa("iptables", marco::variable_o("PATH", ""));
  if (!iptables) marco::linea_salida(contribuidores::linea_sin_iptables());
  auto contribuidores_estado = std::make_shared<contribuidores::Contribuidores>(
      std::move(publicados), marco::variable_o("NODO_SEMILLA", cadena::red::kSemillas[0]),
      contribuidores::cortafuegos_del_sistema(std::move(iptables)), reloj);
  app.fusionar(contribuidores::router(contribuidores_estado));
  // 19. The Proof-of-Karma miner, then the guardian shield (enrolment signatures are checked
  // with the shared secret).
  auto estado_minero = std::make_shared<minero_api::EstadoMinero>(rpc);
  app.fusionar(minero_api::router(estado_minero));
  auto escudo = std::make_shared<vivazadevizo::Escudo>(estado->config.secreto);
  app.fusionar(vivazadevizo::router(escudo));
  // 20. Live chain events: the broadcaster, one subscriber thread per node feed, /ws.
  const std::string zmq_bloques = marco::variable_o("ZMQ_BLOQUES", "tcp://127.0.0.1:28332");
  const std::string zmq_tx = marco::variable_o("ZMQ_TX", "tcp://127.0.0.1:28333");
  auto difusor = std::make_shared<websocket::Difusor>();
  eventos::arrancar_zmq(zmq_bloques, "bloque", difusor);
  eventos::arrancar_zmq(zmq_tx, "tx", difusor);
  app.fusionar(websocket::router(difusor));
  // 21. Metrics over the four live sources; the swarm's routes (its state is built at step 5,
  // where the operator needs it; its routes keep their place in the table, after the metrics).
  auto fuentes = std::make_shared<const metricas::FuentesMetricas>(
      metricas::FuentesMetricas{registro_amenazas, registro_swarm, registro_htlc, monitor});
  app.fusionar(metricas::router(fuentes));
  app.fusionar(swarm::router(registro_swarm));

  // 22. One application: the stateless routes last, the whole table behind the per-address
  // limiter.
  app.fusionar(memoria_zk::router());
  app.fusionar(panel::router());
  app.fusionar(doctrina::router());
  auto aplicacion = std::make_shared<const marco::Aplicacion>(std::move(app), std::make_shared<marco::Limitador>());

  // 23. The port, on every IPv4 interface.
  marco::Servidor servidor(runtime, aplicacion);
  auto puerto = servidor.abrir(marco::puerto_desde(marco::variable("PUERTO")));
  if (!puerto.ok()) parar("no se pudo abrir el puerto: " + puerto.error());
  // 24.
  marco::linea_salida("[unificado] :" + std::to_string(*puerto) + " PoI+NUVEL en un solo proceso");
  // A service manager waiting for readiness (systemd's Type=notify) hears it now.
  marco::notificar_listo();
  // 25. Serve until the process is killed.
  servidor.servir();
  runtime.esperar();
  return 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
