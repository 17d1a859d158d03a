// The worst bodies we know how to build, against the real binary: what one request of at most
// 2 MiB makes the service hold, and what merging long lists costs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <sstream>
#include <string>

#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "marco/rutas.hpp"

namespace {

constexpr std::size_t kLimite = marco::Aplicacion::kLimiteCuerpo;

std::int64_t kib(pid_t pid, const std::string& campo) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string linea;
  while (std::getline(f, linea))
    if (linea.rfind(campo + ":", 0) == 0) return std::stoll(linea.substr(campo.size() + 1));
  return -1;
}

// Peak resident size starts again from the current one (Linux: "5" to clear_refs).
void reiniciar_pico(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// User and system CPU time of the process, in milliseconds.
std::int64_t cpu_ms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string todo((std::istreambuf_iterator<char>(f)), {});
  std::istringstream resto(todo.substr(todo.rfind(')') + 2));
  std::string campo;
  std::int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && resto >> campo; ++i) {
    if (i == 14) utime = std::stoll(campo);
    if (i == 15) stime = std::stoll(campo);
  }
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// `antes` + as many `unidad`, comma separated, as fit in `largo` bytes with `despues`.
std::string rellenar(const std::string& antes, const std::string& unidad, const std::string& despues,
                     std::size_t largo = kLimite) {
  std::string s = antes;
  bool primero = true;
  while (s.size() + unidad.size() + 1 + despues.size() <= largo) {
    if (!primero) s += ',';
    primero = false;
    s += unidad;
  }
  return s + despues;
}

// Elements made one by one (distinct texts), to fill a body.
std::string lista(const std::string& antes, const std::function<std::string(std::size_t)>& elemento,
                  const std::string& despues, std::size_t largo = kLimite) {
  std::string s = antes;
  for (std::size_t i = 0;; ++i) {
    const std::string e = elemento(i);
    if (s.size() + e.size() + 1 + despues.size() > largo) break;
    if (i) s += ',';
    s += e;
  }
  return s + despues;
}

std::string hex(std::size_t i) {
  std::ostringstream o;
  o << std::hex << i;
  return o.str();
}

// `antes` + hex(i) + `despues` (built in steps: g++ 12 warns wrongly on a chain of + here).
std::string con_hex(const char* antes, std::size_t i, const char* despues) {
  std::string s = antes;
  s += hex(i);
  s += despues;
  return s;
}

struct Ataque {
  const char* ruta;
  const char* forma;
  std::function<std::string()> cuerpo;
};

const std::string kNodoLargo(1 << 20, 'n');

// One 2 MiB request per line: the peak of the service's resident size above what it held before
// the request stays under 64 MiB (a generic value of these bodies took 68 MiB to 7 GiB).
// A sanitizer's shadow memory and checks multiply resident size and CPU time: the bounds hold
// for the service as it ships.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kInstrumentado = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kInstrumentado = true;
#else
constexpr bool kInstrumentado = false;
#endif
#else
constexpr bool kInstrumentado = false;
#endif

TEST(CuerposHostilesServicio, NoRequestMakesTheServiceHold64MiB) {
  APOYO_SIN_FICHEROS_DE_SECRETO();
  if (kInstrumentado) GTEST_SKIP() << "memory and CPU bounds are measured without sanitizers";
  const Ataque ataques[] = {
      {"/malla/pulso", "empty objects", [] { return rellenar("[", "{}", "]"); }},
      {"/malla/pulso", "a 1 MiB node name, one address listed over and over",
       [] { return rellenar(R"({"nodo":")" + kNodoLargo + R"(","ips":[)", R"("1")", "]}"); }},
      {"/malla/pulso", "a 20,000-byte node name, distinct addresses",
       [] { return lista(R"({"nodo":")" + std::string(20'000, 'n') + R"(","ips":[)", [](std::size_t i) { return con_hex("\"", i, "\""); }, "]}"); }},
      {"/federacion/amenazas", "a 1 MiB node name, the smallest records",
       [] { return rellenar(R"({"nodo":")" + kNodoLargo + R"(","amenazas":[)", R"(["1","x",1,[],[],1,"x",[],0,0])", "]}"); }},
      {"/federacion/amenazas", "one record seen by empty names",
       [] { return rellenar(R"({"nodo":"n","amenazas":[["1","x",1,[],[],1,"x",[)", R"("")", "],0,0]]})"); }},
      {"/federacion/amenazas", "one record seen by distinct names",
       [] { return lista(R"({"nodo":"n","amenazas":[["1","x",1,[],[],1,"x",[)", [](std::size_t i) { return con_hex("\"", i, "\""); }, "],0,0]]})"); }},
      {"/federacion/amenazas", "new addresses",
       [] { return lista(R"({"nodo":"n","amenazas":[)", [](std::size_t i) { return con_hex(R"([")", i, R"(","x",1,[],[],1,"x",[],0,0])"); }, "]}"); }},
      {"/xdp/evento", "events from new addresses",
       [] { return lista("[", [](std::size_t i) { return con_hex(R"([0,")", i, R"(",1,"",0,0,0,""])"); }, "]"); }},
      {"/talvek/guardian", "empty objects", [] { return rellenar("[", "{}", "]"); }},
      {"/edge/htlc/proponer", "empty objects", [] { return rellenar("[", "{}", "]"); }},
      {"/edge/htlc/reclamar", "empty objects in the member read", [] { return rellenar(R"({"preimagen":[)", "{}", "]}"); }},
      {"/minero/minar", "empty objects beside the request", [] { return rellenar(R"({"limite_s":0,"x":[)", "{}", "]}"); }},
      {"/poi/submit", "empty objects as the attestation", [] { return rellenar(R"({"attestation":[)", "{}", "]}"); }},
      {"/contribuidor/alta", "empty objects", [] { return rellenar("[", "{}", "]"); }},
      {"/swarm/reporte", "a status of empty objects",
       [] { return rellenar(R"({"nombre":"a","tipo":"b","intervalo_esperado_s":1,"estado":[)", "{}", "]}"); }},
      {"/htlc/registrar", "many members",
       [] { return lista(R"({"hash":"h",)", [](std::size_t i) { return con_hex("\"", i, R"(":0)"); }, "}"); }},
      {"/webhook", "empty objects", [] { return rellenar("[", "{}", "]"); }},
  };
  apoyo::Servicio s;
  const pid_t pid = s.proceso().pid();
  for (const auto& a : ataques) {
    const std::string cuerpo = a.cuerpo();
    ASSERT_LE(cuerpo.size(), kLimite) << a.ruta << ": " << a.forma;
    reiniciar_pico(pid);
    const std::int64_t antes = kib(pid, "VmRSS");
    const auto r = apoyo::post_json(s.puerto(), a.ruta, cuerpo);
    const std::int64_t pico = kib(pid, "VmHWM");
    EXPECT_TRUE(r.estado == 200 || r.estado == 400 || r.estado == 422) << a.ruta << ": " << r.estado;
    EXPECT_LT(pico - antes, 64 * 1024) << a.ruta << ": " << a.forma;
  }
  EXPECT_EQ(apoyo::get(s.puerto(), "/peers").estado, 200);
}

// Long lists merged with long lists: the service spends well under a second of CPU on requests
// whose merges were quadratic (a scan of the stored list per incoming element: minutes).
TEST(CuerposHostilesServicio, LongListsMergeInLinearTime) {
  APOYO_SIN_FICHEROS_DE_SECRETO();
  if (kInstrumentado) GTEST_SKIP() << "memory and CPU bounds are measured without sanitizers";
  std::mt19937 azar(5);
  std::vector<int> puertos(65536);
  std::iota(puertos.begin(), puertos.end(), 0);
  auto barajados = [&] {
    std::shuffle(puertos.begin(), puertos.end(), azar);
    std::string s = "[";
    for (std::size_t i = 0; i < puertos.size(); ++i) {
      if (i) s += ',';
      s += std::to_string(puertos[i]);
    }
    return s + "]";
  };
  std::vector<std::pair<const char*, std::string>> cuerpos;
  // The sensor: one address on every port, then two more batches to all its ports.
  for (int i = 0; i < 3; ++i) {
    std::shuffle(puertos.begin(), puertos.end(), azar);
    std::string s = "[";
    for (std::size_t k = 0; k < puertos.size() && s.size() < kLimite - 64; ++k) {
      s += k ? R"(,[0,"a",)" : R"([0,"a",)";
      s += std::to_string(puertos[k]);
      s += R"(,"",0,0,0,""])";
    }
    cuerpos.emplace_back("/xdp/evento", s + "]");
  }
  // The federation: records of one address, each with all the ports in another order.
  std::string lote = R"({"nodo":"n","amenazas":[)";
  for (int i = 0; i < 4; ++i) {
    lote += i ? R"(,["a","x",1,)" : R"(["a","x",1,)";
    lote += barajados();
    lote += R"(,[],1,"x",[],0,0])";
  }
  cuerpos.emplace_back("/federacion/amenazas", lote + "]}");
  // The federation: two records of one address seen by many names, half of them shared.
  auto nombres = [](std::size_t desde) {
    std::string s = "[";
    for (std::size_t i = desde; i < desde + 80'000; ++i) s += con_hex(i == desde ? "\"" : ",\"", i, "\"");
    return s + "]";
  };
  cuerpos.emplace_back("/federacion/amenazas", R"({"nodo":"n","amenazas":[["b","x",1,[],[],1,"x",)" + nombres(0) +
                                                   R"(,0,0],["b","x",1,[],[],1,"x",)" + nombres(40'000) + ",0,0]]}");
  // The mesh: a 1 MiB node name listing one address over and over.
  cuerpos.emplace_back("/malla/pulso", rellenar(R"({"nodo":")" + kNodoLargo + R"(","ips":[)", R"("1")", "]}"));

  apoyo::Servicio s;
  const pid_t pid = s.proceso().pid();
  const std::int64_t antes = cpu_ms(pid);
  for (const auto& [ruta, cuerpo] : cuerpos) {
    ASSERT_LE(cuerpo.size(), kLimite) << ruta;
    EXPECT_EQ(apoyo::post_json(s.puerto(), ruta, cuerpo).estado, 200) << ruta;
  }
  EXPECT_LT(cpu_ms(pid) - antes, 1500);
  const auto t = apoyo::get(s.puerto(), "/federacion/amenazas").json();
  EXPECT_EQ(t["amenazas"][0]["puertos"].size() + t["amenazas"][1]["puertos"].size(), 65536u);
  const auto v = apoyo::get(s.puerto(), "/amenazas/vivas").json();
  EXPECT_EQ(v["amenazas"][0]["puertos_distintos"], 65536);
}

}  // namespace
