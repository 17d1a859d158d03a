// The firewall step of a registration. The process runner (posix_spawn, no shell) against
// std::system, the shell a script-style implementation would use; and one registration's real
// iptables sequence (check, insert at position 1) through the service's code against the same
// commands run by a shell. The program first moves itself into a fresh network namespace, so
// it never touches the host's firewall (it needs root, like the service's firewall step).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "contribuidores/contribuidores.hpp"
#include "marco/orden.hpp"

namespace {

using namespace std::chrono_literals;

// 10.x.y.z, a new one on each call: every registration is a first one.
std::string ip_nueva() {
  static unsigned n = 0;
  ++n;
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

std::string linea(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

const std::optional<std::string> kIptables = marco::buscar_programa("iptables", "");

void quitar(const std::string& ip) {
  auto argv = contribuidores::orden_regla("-D", ip);
  argv[0] = kIptables.value_or("iptables");
  (void)marco::ejecutar_bloqueando(argv, 10s);
}

void BM_Orden_PosixSpawn(benchmark::State& state) {
  for (auto _ : state) {
    auto r = marco::ejecutar_bloqueando({"/bin/true"}, 10s);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Orden_PosixSpawn)->Unit(benchmark::kMicrosecond);

void BM_Orden_SystemShell(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::system("true"));
}
BENCHMARK(BM_Orden_SystemShell)->Unit(benchmark::kMicrosecond);

void BM_Alta_Abrir(benchmark::State& state) {
  const contribuidores::Cortafuegos cf = contribuidores::cortafuegos_del_sistema(kIptables);
  for (auto _ : state) {
    const std::string ip = ip_nueva();
    boost::asio::io_context ioc;
    bool aplicada = false;
    boost::asio::co_spawn(ioc, contribuidores::abrir(cf, ip), [&aplicada](std::exception_ptr, bool a) { aplicada = a; });
    ioc.run();
    if (!aplicada) state.SkipWithError("iptables refused the rule");
    state.PauseTiming();
    quitar(ip);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Alta_Abrir)->Unit(benchmark::kMillisecond);

void BM_Alta_Shell(benchmark::State& state) {
  for (auto _ : state) {
    const std::string ip = ip_nueva();
    const std::string orden = linea(contribuidores::orden_regla("-C", ip)) + " 2>/dev/null || " +
                              linea(contribuidores::orden_regla("-I", ip)) + "; echo -" + ip +
                              " > /proc/net/xt_recent/P2P";
    if (std::system(orden.c_str()) != 0) state.SkipWithError("iptables refused the rule");
    state.PauseTiming();
    quitar(ip);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Alta_Shell)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (needs root)");
    return 1;
  }
  // The recent list the service writes to exists in this namespace too.
  auto r = marco::ejecutar_bloqueando(
      {kIptables.value_or("iptables"), "-A", "INPUT", "-p", "tcp", "--dport", "8108", "-m", "recent", "--name", "P2P", "--set"}, 10s);
  if (!r.ok() || *r != 0) {
    std::fprintf(stderr, "iptables set-up failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
