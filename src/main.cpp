// Start-up: runtime, logger, secret, the state objects and their loops in their fixed order,
// the route table behind the limiter, then the port.
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "amenazas/amenazas.hpp"
#include "cadena/estado.hpp"
#include "documentos/doctrina.hpp"
#include "documentos/memoria_zk.hpp"
#include "marco/consola.hpp"
#include "marco/entorno.hpp"
#include "marco/limitador.hpp"
#include "marco/rutas.hpp"
#include "marco/runtime.hpp"
#include "marco/secreto.hpp"
#include "marco/servidor.hpp"
#include "minero/minero_api.hpp"

namespace {

// The HTTP stack's diagnostic logger: standard output, errors only unless SPDLOG_LEVEL says
// otherwise (e.g. SPDLOG_LEVEL=debug); colours follow the terminal.
void instalar_registro() {
  auto registro = spdlog::stdout_color_mt("http");
  spdlog::set_default_logger(registro);
  spdlog::set_level(spdlog::level::err);
  spdlog::cfg::load_env_levels();
}

[[noreturn]] void parar(const std::string& mensaje) {
  marco::linea_error(mensaje);
  std::_Exit(1);
}

}  // namespace

int main() try {
  // 1. The runtime: one event loop, one thread per available CPU.
  marco::Runtime runtime;
  runtime.arrancar();
  // 2. Diagnostic logger.
  instalar_registro();
  // 3. The shared secret; without one the process ends here, before anything else is built.
  std::string secreto = marco::cargar_secreto();
  // 4. Status and attestations.
  const std::string rpc = marco::variable_o("NODO_RPC", "http://127.0.0.1:8332");
  auto estado = std::make_shared<cadena::Estado>(cadena::Config{std::move(secreto), rpc});
  // 5. Threat registry.
  auto registro_amenazas = std::make_shared<amenazas::RegistroAmenazas>();
  marco::Router rutas_amenazas = amenazas::router(registro_amenazas);
  // 19. The Proof-of-Karma miner.
  auto estado_minero = std::make_shared<minero_api::EstadoMinero>(rpc);
  marco::Router rutas_minero = minero_api::router(estado_minero);

  // 22. One application: the status router first, every other router merged into it, the
  // stateless routes last, all behind the per-address limiter.
  marco::Router app = cadena::router(estado);
  app.fusionar(std::move(rutas_amenazas));
  app.fusionar(std::move(rutas_minero));
  app.fusionar(memoria_zk::router());
  app.fusionar(doctrina::router());
  auto aplicacion = std::make_shared<const marco::Aplicacion>(std::move(app), std::make_shared<marco::Limitador>());

  // 23. The port, on every IPv4 interface.
  marco::Servidor servidor(runtime, aplicacion);
  auto puerto = servidor.abrir(marco::puerto_desde(marco::variable("PUERTO")));
  if (!puerto.ok()) parar("no se pudo abrir el puerto: " + puerto.error());
  // 24.
  marco::linea_salida("[unificado] :" + std::to_string(*puerto) + " PoI+NUVEL en un solo proceso");
  // 25. Serve until the process is killed.
  servidor.servir();
  runtime.esperar();
  return 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
