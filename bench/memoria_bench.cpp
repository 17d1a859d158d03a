// The decision memory at 100,000 records: reading the file (the event parser the service uses,
// against the service's general JSON reader on the same text), the public view, the seal root
// (streamed, against one OpenSSL call over the same bytes) and the text of a save.
//
//   build/bench/memoria_bench                          the benchmarks
//   build/bench/memoria_bench --generar=RUTA [N]       writes a memory file of N records (100,000)
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "marco/hash.hpp"
#include "marco/json.hpp"
#include "memoria/formato_memoria.hpp"
#include "memoria/memoria_onchain.hpp"

namespace {

using memoria_onchain::DecisionSellada;
using memoria_onchain::Decisiones;

// Records shaped like the operator's: a summary line of about 130 bytes, a rule's reason, a
// tool on some, a transaction on most.
Decisiones memoria_de(std::size_t n) {
  std::mt19937_64 azar(7);
  static const char* const kHerramientas[] = {"bloquear_barridos", "alertar_workers_caidos", "revisar_flujo"};
  Decisiones d;
  d.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    DecisionSellada r;
    r.altura = 100'000 + i;
    r.momento = 1'700'000'000 + static_cast<std::int64_t>(60 * i);
    r.observacion = "amenazas: " + std::to_string(azar() % 500) + " IPs, " + std::to_string(azar() % 20) +
                    " barridos, " + std::to_string(azar() % 9000) + " sondeos, " + std::to_string(azar() % 1000000) +
                    " eventos | swarm: " + std::to_string(azar() % 50) + " vivos, " + std::to_string(azar() % 5) +
                    " mudos | resonancia: score=0." + std::to_string(10 + azar() % 90) + ", desfase=" +
                    std::to_string(azar() % 900) + "s, mempool=" + std::to_string(azar() % 9000) + ", zk_up=1";
    if (azar() % 3 == 0) r.herramienta = kHerramientas[azar() % 3];
    r.razon = r.herramienta ? std::to_string(azar() % 20) + " IPs haciendo barrido de puertos" : "todo dentro de parametros";
    r.ejecutada = r.herramienta && azar() % 2;
    r.hash = marco::sha256_hex(std::to_string(i));
    if (azar() % 5) r.txid = marco::sha256_hex(r.hash);
    d.push_back(std::move(r));
  }
  return d;
}

const Decisiones& memoria() {
  static const Decisiones d = memoria_de(100'000);
  return d;
}

const std::string& texto() {
  static const std::string t = memoria_onchain::escribir_memoria(memoria());
  return t;
}

void BM_LeerMemoria(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(memoria_onchain::leer_memoria(texto()));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * texto().size()));
}
BENCHMARK(BM_LeerMemoria)->Unit(benchmark::kMillisecond);

// Peer: the service's general reader only parsing the same text, records not even built.
void BM_ParsearConLectorGeneral(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(marco::json::parsear(texto()));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * texto().size()));
}
BENCHMARK(BM_ParsearConLectorGeneral)->Unit(benchmark::kMillisecond);

// What GET /mirel/memoria does under its locks and after: select, build, serialise.
void BM_VistaPublica(benchmark::State& s) {
  const memoria_onchain::Memoria m(memoria());
  const std::uint64_t altura = 100'000 + 50'000 + memoria_onchain::kRetardoBloques;  // half released
  for (auto _ : s) benchmark::DoNotOptimize(marco::json::escribir(memoria_onchain::vista_publica(m, altura)));
}
BENCHMARK(BM_VistaPublica)->Unit(benchmark::kMicrosecond);

void BM_RaizSellada(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(memoria_onchain::raiz_sellada(memoria()));
}
BENCHMARK(BM_RaizSellada)->Unit(benchmark::kMicrosecond);

// Peer: one SHA-256 call over the same bytes already laid out contiguously.
void BM_Sha256Contiguo(benchmark::State& s) {
  std::string todo(memoria_onchain::kEtiquetaRaiz);
  for (const auto& r : memoria()) todo += r.hash;
  for (auto _ : s) benchmark::DoNotOptimize(marco::sha256(todo));
}
BENCHMARK(BM_Sha256Contiguo)->Unit(benchmark::kMicrosecond);

void BM_EscribirMemoria(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(memoria_onchain::escribir_memoria(memoria()));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * texto().size()));
}
BENCHMARK(BM_EscribirMemoria)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--generar=", 10) == 0) {
    const std::size_t n = argc >= 3 ? std::stoul(argv[2]) : 100'000;
    std::ofstream f(argv[1] + 10, std::ios::binary);
    f << memoria_onchain::escribir_memoria(n == 100'000 ? memoria() : memoria_de(n));
    return f ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
