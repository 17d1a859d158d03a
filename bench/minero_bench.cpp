// Mining candidates per second on one thread: the batched double SHA3-256 of the miner (each
// instruction set the CPU has) against the plain way, a loop calling OpenSSL's one-shot
// EVP_Digest twice per candidate; and whole searches on 1 and 2 threads.
//
//   build/bench/minero_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// Random interleaving runs the repetitions of the different benchmarks alternately, so a
// machine whose speed drifts affects all of them alike.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <array>
#include <cstring>

#include "minero/keccak.hpp"
#include "minero/minero.hpp"
#include "minero/minero_api.hpp"

namespace {

using minero::keccak::Isa;

std::array<std::uint8_t, 80> cabecera_prueba() {
  std::array<std::uint8_t, 80> c{};
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return c;
}
const std::array<std::uint8_t, 16> kCompromiso{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::array<std::uint8_t, 32> kObjetivo{0, 0, 0, 0, 0xff, 0xff};

// The peer: one candidate at a time, two one-shot digests each.
void openssl_evp_digest(benchmark::State& st) {
  auto cabecera = cabecera_prueba();
  std::uint32_t nonce = 0;
  std::uint64_t pasan = 0;
  for (auto _ : st) {
    std::memcpy(cabecera.data() + 76, &nonce, 4);
    unsigned char segundo[48];
    unsigned char h[32];
    unsigned int n = 0;
    EVP_Digest(cabecera.data(), cabecera.size(), segundo, &n, EVP_sha3_256(), nullptr);
    std::memcpy(segundo + 32, kCompromiso.data(), kCompromiso.size());
    EVP_Digest(segundo, sizeof segundo, h, &n, EVP_sha3_256(), nullptr);
    pasan += std::memcmp(h, kObjetivo.data(), 32) <= 0;
    nonce += 108;
  }
  benchmark::DoNotOptimize(pasan);
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(openssl_evp_digest)->Name("candidatos/openssl_evp_digest")->MinTime(0.5);

void lote(benchmark::State& st, Isa isa) {
  if (!minero::keccak::disponible(isa)) {
    st.SkipWithError("not on this CPU");
    return;
  }
  const auto p = minero::keccak::plantilla(cabecera_prueba(), kCompromiso);
  const auto f = minero::keccak::funcion(isa);
  std::uint32_t nonces[minero::keccak::kLote];
  for (std::size_t k = 0; k < minero::keccak::kLote; ++k) nonces[k] = static_cast<std::uint32_t>(108 * k);
  minero::keccak::Salida s;
  for (auto _ : st) {
    f(p, nonces, s);
    benchmark::DoNotOptimize(s);
    for (auto& n : nonces) n += 108 * minero::keccak::kLote;
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * minero::keccak::kLote));
}
BENCHMARK_CAPTURE(lote, escalar, Isa::escalar)->Name("candidatos/lote_escalar")->MinTime(0.5);
BENCHMARK_CAPTURE(lote, avx2, Isa::avx2)->Name("candidatos/lote_avx2")->MinTime(0.5);
BENCHMARK_CAPTURE(lote, avx512, Isa::avx512)->Name("candidatos/lote_avx512")->MinTime(0.5);

// One search thread's whole loop (batch, comparison, clock checks) over its share of the
// nonce space when 64 threads split it: 621379 candidates, none passing.
void recorrer(benchmark::State& st) {
  const minero::Cabecera cab{1, "", "", 0, 0x21000000, 0};
  const auto comp = minero::compromiso(0, 0, 0);
  for (auto _ : st) {
    const auto w = minero::preparar(cab, minero::Bytes32{}, comp, 64, 300, std::chrono::steady_clock::now(),
                                    minero::keccak::mejor());
    minero::Compartido c;
    minero::recorrer(w, c, 0);
    st.SetItemsProcessed(st.items_processed() + static_cast<std::int64_t>(c.contador.load()));
  }
}
BENCHMARK(recorrer)->Name("candidatos/recorrer_mejor")->MinTime(0.5);

double cpu_proceso() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);  // every thread, ended ones included
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A whole search over the entire nonce space (zero target) on 1 or 2 threads, and on 64
// threads taking turns on as many CPUs as the process has (as the service runs them), at
// normal priority so that the figure is the CPU's and not the scheduler's on a shared machine.
// items_per_second is per second of wall time; por_cpu_s per second of CPU used by all the
// search's threads (equal for 1 and 2 threads when nothing is shared between them).
void minar(benchmark::State& st) {
  const minero::Cabecera cab{1, "", "", 0, 0x21000000, 0};
  const auto hilos = static_cast<unsigned>(st.range(0));
  const minero::Opciones o{minero::keccak::mejor(), false, st.range(1) ? minero_api::hilos_disponibles() : 0u};
  double cpu = 0;
  for (auto _ : st) {
    const double antes = cpu_proceso();
    auto h = minero::minar(cab, 0, 0, 0, hilos, 300, o);
    benchmark::DoNotOptimize(h);
    cpu += cpu_proceso() - antes;
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * minero::kIndices));
  st.counters["por_cpu_s"] = static_cast<double>(st.iterations() * minero::kIndices) / cpu;
}
BENCHMARK(minar)
    ->Name("busqueda/minar_espacio_entero")
    ->ArgNames({"hilos", "turnos"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({64, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
