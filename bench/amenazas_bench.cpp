// Threat registry and federation, without the network: reading a 2 MiB sensor batch (the fast
// reader against the frame's parser alone and against a generic JSON value), a federation batch
// and a mesh pulse of about 2 MB, folding a batch,
// publishing 100,000 profiles (direct text against a generic value), saving 5000 federated
// records, and the memory a profile takes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "amenazas/amenazas.hpp"
#include "amenazas/federacion.hpp"
#include "amenazas/lote_federado.hpp"
#include "amenazas/lote_xdp.hpp"
#include "amenazas/malla.hpp"
#include "marco/fichero.hpp"
#include "marco/json.hpp"

namespace {

using nlohmann::json;

std::string ip_de(std::uint32_t n) {
  n += 1u << 24;
  return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) +
         "." + std::to_string(n & 255);
}

// A batch just under 2 MiB of records from distinct addresses, as the sensor writes them.
const std::string& lote_2mib(std::size_t* eventos = nullptr) {
  static std::size_t n = 0;
  static const std::string texto = [] {
    std::string s = "[";
    for (;;) {
      char r[256];
      const int largo = std::snprintf(r, sizeof r,
                                      "{\"ts\":%zu,\"src_ip\":\"%s\",\"dst_port\":%zu,\"proto\":\"tcp\",\"tcp_flags\":2,"
                                      "\"pkt_size\":60,\"ttl\":64,\"iface\":\"eth0\"}",
                                      1'700'000'000 + n, ip_de(static_cast<std::uint32_t>(n)).c_str(), 1 + n % 1024);
      if (s.size() + static_cast<std::size_t>(largo) + 2 > 2'097'152) break;
      if (n) s += ',';
      s.append(r, static_cast<std::size_t>(largo));
      ++n;
    }
    return s + "]";
  }();
  if (eventos) *eventos = n;
  return texto;
}

// `antes`, then elemento(0), elemento(1)... comma-separated until the text reaches about 2 MB,
// then `despues`.
template <class Elemento>
std::string lista_2mb(std::string_view antes, std::string_view despues, Elemento elemento) {
  std::string s(antes);
  for (std::uint32_t i = 0; s.size() < 2'000'000; ++i) {
    if (i) s += ',';
    s += elemento(i);
  }
  return s.append(despues);
}

void contar(benchmark::State& st, std::size_t eventos, std::size_t bytes) {
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * eventos));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

void BM_LeerLote(benchmark::State& st) {
  std::size_t n = 0;
  const std::string& t = lote_2mib(&n);
  for (auto _ : st) benchmark::DoNotOptimize(amenazas::leer_lote(t));
  contar(st, n, t.size());
}
BENCHMARK(BM_LeerLote)->Unit(benchmark::kMillisecond);

void BM_LeerLoteSoloParserDelMarco(benchmark::State& st) {
  std::size_t n = 0;
  const std::string& t = lote_2mib(&n);
  for (auto _ : st) benchmark::DoNotOptimize(amenazas::leer_lote_referencia(t));
  contar(st, n, t.size());
}
BENCHMARK(BM_LeerLoteSoloParserDelMarco)->Unit(benchmark::kMillisecond);

// The generic value alone, before any record is read from it.
void BM_LeerLoteValorGenerico(benchmark::State& st) {
  std::size_t n = 0;
  const std::string& t = lote_2mib(&n);
  for (auto _ : st) benchmark::DoNotOptimize(marco::json::parsear(t));
  contar(st, n, t.size());
}
BENCHMARK(BM_LeerLoteValorGenerico)->Unit(benchmark::kMillisecond);

// A federation batch of about 2 MB: records of new addresses with every field and list filled.
void BM_LeerLoteFederado(benchmark::State& st) {
  static const std::string t = lista_2mb("{\"nodo\":\"nodo-a\",\"amenazas\":[", "]}", [](std::uint32_t i) {
    return "{\"ip\":\"" + ip_de(i) +
           "\",\"clasificacion\":\"x\",\"sondeos\":3,\"puertos\":[22,80,22],\"flags_tcp\":[2,18,2],\"ttl\":64,"
           "\"so_probable\":\"linux/unix\",\"visto_en\":[\"a\",\"b\",\"a\"],\"primer_visto\":-5,\"ultimo_visto\":7}";
  });
  for (auto _ : st) benchmark::DoNotOptimize(federacion::leer_lote_cuerpo(t));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * t.size()));
}
BENCHMARK(BM_LeerLoteFederado)->Unit(benchmark::kMillisecond);

// A mesh pulse of about 2 MB: distinct addresses.
void BM_LeerPulso(benchmark::State& st) {
  static const std::string t = lista_2mb("{\"nodo\":\"n\",\"ips\":[", "],\"sondeos\":1,\"barridos\":2}",
                                         [](std::uint32_t i) { return "\"" + ip_de(i) + "\""; });
  for (auto _ : st) benchmark::DoNotOptimize(malla::leer_pulso(t));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * t.size()));
}
BENCHMARK(BM_LeerPulso)->Unit(benchmark::kMillisecond);

// Read and fold into an empty registry: every event creates a profile.
void BM_LeerYPlegar(benchmark::State& st) {
  std::size_t n = 0;
  const std::string& t = lote_2mib(&n);
  for (auto _ : st) {
    amenazas::Perfiles p;
    auto l = amenazas::leer_lote(t);
    amenazas::plegar(p, l.lote);
    benchmark::DoNotOptimize(p.size());
    st.PauseTiming();
    p = {};
    st.ResumeTiming();
  }
  contar(st, n, t.size());
}
BENCHMARK(BM_LeerYPlegar)->Unit(benchmark::kMillisecond);

// A million new addresses into one registry, 2 MiB batch after batch, as a long intake run does:
// the index grows under the load.
void BM_LeerYPlegarUnMillon(benchmark::State& st) {
  std::vector<std::string> lotes;
  std::uint32_t n = 0;
  std::size_t bytes = 0;
  while (n < 1'000'000) {
    std::string s = "[";
    for (;;) {
      char r[256];
      const int largo = std::snprintf(r, sizeof r,
                                      "{\"ts\":%u,\"src_ip\":\"%s\",\"dst_port\":%u,\"proto\":\"tcp\",\"tcp_flags\":2,"
                                      "\"pkt_size\":60,\"ttl\":64,\"iface\":\"eth0\"}",
                                      1'700'000'000u + n, ip_de(n).c_str(), 1 + n % 1024);
      if (s.size() + static_cast<std::size_t>(largo) + 2 > 2'097'152 || n == 1'000'000) break;
      if (s.size() > 1) s += ',';
      s.append(r, static_cast<std::size_t>(largo));
      ++n;
    }
    s += ']';
    bytes += s.size();
    lotes.push_back(std::move(s));
  }
  for (auto _ : st) {
    amenazas::Perfiles p;
    for (const auto& l : lotes) amenazas::plegar(p, amenazas::leer_lote(l).lote);
    benchmark::DoNotOptimize(p.size());
    st.PauseTiming();
    p = {};
    st.ResumeTiming();
  }
  contar(st, n, bytes);
}
BENCHMARK(BM_LeerYPlegarUnMillon)->Unit(benchmark::kMillisecond)->Iterations(3);

amenazas::Perfiles perfiles(std::size_t n) {
  amenazas::Perfiles p;
  amenazas::LoteXdp l;
  for (std::size_t i = 0; i < n; ++i)
    l.anadir(1'700'000'000 + i, ip_de(static_cast<std::uint32_t>(i)), static_cast<std::uint16_t>(1 + i % 1024), 2, 64);
  amenazas::plegar(p, l);
  return p;
}

void BM_Publicar100k(benchmark::State& st) {
  const auto p = perfiles(100'000);
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string s = amenazas::publicar(p, 100'000);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  st.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Publicar100k)->Unit(benchmark::kMillisecond);

// The same reply through a generic value (std::map objects), the way every other reply is built.
void BM_Publicar100kValorGenerico(benchmark::State& st) {
  const auto p = perfiles(100'000);
  for (auto _ : st) {
    json lista = json::array();
    for (const auto& x : p)
      lista.push_back({{"clasificacion", amenazas::clasificar(x)},
                       {"flags_tcp", x.flags_tcp},
                       {"ip", x.ip},
                       {"primer_visto", x.primer_visto},
                       {"puertos", x.puertos},
                       {"puertos_distintos", x.puertos.size()},
                       {"so_probable", amenazas::so_probable(x.ttl)},
                       {"sondeos", x.sondeos},
                       {"ttl", x.ttl},
                       {"ultimo_visto", x.ultimo_visto}});
    json r{{"amenazas", std::move(lista)}, {"eventos_totales", 100'000}, {"ips_distintas", p.size()}};
    benchmark::DoNotOptimize(marco::json::escribir(r));
  }
}
BENCHMARK(BM_Publicar100kValorGenerico)->Unit(benchmark::kMillisecond);

// Heap bytes per profile, measured by the allocator, at 100,000 profiles of one port and one
// flag byte each (the common shape: one probe per address).
void BM_MemoriaPorPerfil(benchmark::State& st) {
  double por_perfil = 0;
  for (auto _ : st) {
    malloc_trim(0);
    const auto antes = mallinfo2().uordblks;
    auto p = perfiles(100'000);
    const auto despues = mallinfo2().uordblks;
    por_perfil = static_cast<double>(despues - antes) / static_cast<double>(p.size());
    benchmark::DoNotOptimize(p);
  }
  st.counters["bytes_per_profile"] = por_perfil;
}
BENCHMARK(BM_MemoriaPorPerfil)->Unit(benchmark::kMillisecond)->Iterations(3);

federacion::Tabla tabla(std::size_t n) {
  federacion::Tabla t;
  for (std::size_t i = 0; i < n; ++i) {
    federacion::AmenazaFederada a;
    a.ip = ip_de(static_cast<std::uint32_t>(i));
    a.clasificacion = i % 3 ? "sondeo aislado" : "barrido de puertos";
    a.sondeos = 1 + i % 40;
    a.puertos = {22, 80, 443};
    a.flags_tcp = {2, 18};
    a.ttl = 64;
    a.so_probable = "linux/unix";
    a.visto_en = std::vector<std::string>{"seed", "norte"};
    a.primer_visto = static_cast<std::int64_t>(1'700'000'000 + i);
    a.ultimo_visto = a.primer_visto + 3600;
    t.emplace(a.ip, a);
  }
  return t;
}

// One pass of the save loop's work: the text, then the temporary file, fsync and rename.
void BM_GuardarFederacion5000(benchmark::State& st) {
  const auto t = tabla(5000);
  const auto ruta = (std::filesystem::temp_directory_path() / "velmora-bench-federacion.json").string();
  std::size_t bytes = 0;
  for (auto _ : st) {
    const std::string texto = federacion::escribir_almacen(t);
    bytes = texto.size();
    if (!marco::escribir_atomico(ruta, texto)) st.SkipWithError("write failed");
  }
  std::filesystem::remove(ruta);
  st.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GuardarFederacion5000)->Unit(benchmark::kMillisecond);

// The disk's share alone: the same bytes, already serialised, through the same write, fsync,
// rename and directory fsync.
void BM_SoloDisco5000(benchmark::State& st) {
  const std::string texto = federacion::escribir_almacen(tabla(5000));
  const auto ruta = (std::filesystem::temp_directory_path() / "velmora-bench-disco.json").string();
  for (auto _ : st)
    if (!marco::escribir_atomico(ruta, texto)) st.SkipWithError("write failed");
  std::filesystem::remove(ruta);
}
BENCHMARK(BM_SoloDisco5000)->Unit(benchmark::kMillisecond);

void BM_TextoAlmacen5000(benchmark::State& st) {
  const auto t = tabla(5000);
  for (auto _ : st) benchmark::DoNotOptimize(federacion::escribir_almacen(t));
}
BENCHMARK(BM_TextoAlmacen5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
