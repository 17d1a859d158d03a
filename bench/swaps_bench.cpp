// The swap and swarm boards with 100,000 entries.
//   swaps_bench                     in-process: building the GET /edge/htlc, GET /swarm and GET /htlc bodies
//   swaps_bench --servir N          serves those routes (the service's own server, limiter included)
//                                   with N offers, N workers and N HTLC records, and prints the port;
//                                   bench/swaps.sh times GETs against it and against nginx.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "marco/consola.hpp"
#include "marco/hash.hpp"
#include "marco/limitador.hpp"
#include "marco/rutas.hpp"
#include "marco/runtime.hpp"
#include "marco/servidor.hpp"
#include "marco/tiempo.hpp"
#include "swaps/edge_htlc.hpp"
#include "swaps/swarm.hpp"

namespace {

constexpr std::int64_t kAhora = 1'800'000'000;

// Offers like a busy board: a third claimed, ages up to a day.
void llenar_ofertas(edge_htlc::Tablero& t, int n, std::int64_t ahora = kAhora) {
  for (int i = 0; i < n; ++i) {
    edge_htlc::Swap s;
    s.hash = marco::sha256_hex("oferta " + std::to_string(i));
    s.cadena_origen = "KOVR";
    s.cadena_destino = "BTC";
    s.cantidad_origen = 1000.0 + i * 0.25;
    s.cantidad_destino = 0.0125 + i * 1e-6;
    s.expira_bloque = 800'000 + static_cast<std::uint64_t>(i);
    s.estado = "propuesto";
    s.creado_en = ahora - i % 86'400;
    edge_htlc::guardar(t, s);
    if (i % 3 == 0) edge_htlc::reclamar_en(t, s.hash, "preimagen " + std::to_string(i));
  }
}

// Workers reporting every 60 s; one in ten has gone silent.
void llenar_workers(swarm::Enjambre& w, int n, std::int64_t ahora = kAhora) {
  for (int i = 0; i < n; ++i) {
    swarm::Worker x;
    x.nombre = "worker-" + std::to_string(i);
    x.tipo = i % 2 ? "relay" : "sensor";
    x.intervalo_esperado_s = 60;
    x.estado = R"({"carga":0.5,"version":"1.4.2"})";
    swarm::registrar_reporte(w, x, i % 10 == 0 ? ahora - 3600 : ahora - i % 60);
  }
}

void llenar_htlcs(swarm::TableroHtlc& h, int n, std::int64_t ahora = kAhora) {
  for (int i = 0; i < n; ++i) {
    const nlohmann::json r{{"hash", marco::sha256_hex("htlc " + std::to_string(i))},
                           {"cadena_origen", "KOVR"},
                           {"cadena_destino", "BTC"},
                           {"expira_en", ahora + (i % 7200) - 600}};
    auto p = swarm::preparar_htlc(r, ahora);
    h.guardar(p->first, std::move(p->second));
  }
}

void BM_ListaOfertas(benchmark::State& state) {
  edge_htlc::Tablero t;
  llenar_ofertas(t, static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto texto = edge_htlc::listar_texto(t, kAhora);
    bytes = texto.size();
    benchmark::DoNotOptimize(texto);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListaOfertas)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_VistaSwarm(benchmark::State& state) {
  swarm::Enjambre w;
  llenar_workers(w, static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto texto = swarm::vista_texto(w, 0, kAhora);
    bytes = texto.size();
    benchmark::DoNotOptimize(texto);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_VistaSwarm)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ListaHtlc(benchmark::State& state) {
  swarm::TableroHtlc h;
  llenar_htlcs(h, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(swarm::htlc_lista_texto(h, kAhora));
}
BENCHMARK(BM_ListaHtlc)->Arg(100'000)->Unit(benchmark::kMillisecond);

marco::Tarea<void> cargar(std::shared_ptr<edge_htlc::RegistroHtlc> r, std::shared_ptr<swarm::RegistroSwarm> s, int n) {
  const std::int64_t ahora = marco::ahora_unix();
  llenar_ofertas(*co_await r->tablero.bloquear(), n, ahora);
  llenar_workers(*co_await s->workers.bloquear(), n, ahora);
  llenar_htlcs(*co_await s->htlcs.bloquear(), n, ahora);
  marco::linea_salida("lleno");
}

// Fills the registries directly (the limiter would take hours to let 300,000 posts in from
// loopback) and serves them on the service's own server until killed.
int servir(int n) {
  marco::Runtime runtime;
  runtime.arrancar();
  auto htlc = std::make_shared<edge_htlc::RegistroHtlc>();
  auto enjambre = std::make_shared<swarm::RegistroSwarm>();
  marco::lanzar(runtime, cargar(htlc, enjambre, n));
  marco::Router app = edge_htlc::router(htlc);
  app.fusionar(swarm::router(enjambre));
  auto aplicacion = std::make_shared<const marco::Aplicacion>(std::move(app), std::make_shared<marco::Limitador>());
  marco::Servidor servidor(runtime, aplicacion);
  auto puerto = servidor.abrir(0);
  if (!puerto.ok()) {
    std::fprintf(stderr, "%s\n", puerto.error().c_str());
    return 1;
  }
  marco::linea_salida("puerto " + std::to_string(*puerto));
  servidor.servir();
  runtime.esperar();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--servir") == 0) return servir(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
