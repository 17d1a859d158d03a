// The GET /metrics handler in-process: the exposition text alone, and the whole handler (the
// four sources read through their own operations and locks) on one event loop, without HTTP.
// The HTTP figures against GET /peers and nginx come from bench/metricas.sh.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "observabilidad/metricas.hpp"

namespace {

metricas::Lectura lectura() {
  metricas::Lectura l;
  l.amenazas = {100, 100, 100, 12};
  l.swarm = {97, 3};
  l.htlc = {61, 100};
  l.resonancia = {2500, 1.2e6, 0.00012, 3.25, 1, 1, 1, 0.0694444444444444, 0, 3, 0.7490250000000001, 1};
  return l;
}

void BM_Exponer(benchmark::State& state) {
  const auto l = lectura();
  for (auto _ : state) benchmark::DoNotOptimize(metricas::exponer(l));
}
BENCHMARK(BM_Exponer);

boost::asio::awaitable<void> muchas(const metricas::FuentesMetricas& f, int n) {
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(co_await metricas::metrics(f));
}

void BM_Handler(benchmark::State& state) {
  metricas::FuentesMetricas f{std::make_shared<amenazas::RegistroAmenazas>(), std::make_shared<swarm::RegistroSwarm>(),
                              std::make_shared<edge_htlc::RegistroHtlc>(),
                              std::make_shared<resonancia::Resonancia>("http://127.0.0.1:9", "http://127.0.0.1:9")};
  constexpr int kPorVuelta = 1000;
  for (auto _ : state) {
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, muchas(f, kPorVuelta), boost::asio::detached);
    ioc.run();
  }
  state.SetItemsProcessed(state.iterations() * kPorVuelta);
}
BENCHMARK(BM_Handler);

}  // namespace

BENCHMARK_MAIN();
