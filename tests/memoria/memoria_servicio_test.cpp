// The decision memory and its seal report against the real binary, with a local chain node and
// proving service.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "apoyo/cliente.hpp"
#include "apoyo/hijo.hpp"
#include "apoyo/servicio.hpp"
#include "apoyo/servidor_falso.hpp"
#include "marco/fichero.hpp"
#include "marco/hash.hpp"
#include "marco/reloj.hpp"
#include "marco/runtime.hpp"
#include "memoria/formato_memoria.hpp"
#include "memoria/memoria_onchain.hpp"

namespace memoria_onchain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

DecisionSellada decision(std::uint64_t altura, std::string hash, std::optional<std::string> herramienta = std::nullopt) {
  DecisionSellada d;
  d.altura = altura;
  d.momento = 1'700'000'000 + static_cast<std::int64_t>(altura);
  d.observacion = "amenazas: 3 IPs, 0 barridos, 9 sondeos, 40 eventos | swarm: 2 vivos, 0 mudos";
  d.herramienta = std::move(herramienta);
  d.razon = "todo dentro de parametros";
  d.hash = std::move(hash);
  return d;
}

void escribir(const std::string& ruta, const std::string& texto) {
  std::ofstream f(ruta, std::ios::binary);
  f << texto;
}

std::string leer(const std::string& ruta) { return marco::leer_fichero(ruta).value_or("<none>"); }

std::vector<std::uint64_t> alturas(const json& historial) {
  std::vector<std::uint64_t> v;
  for (const auto& r : historial) v.push_back(r["altura"].get<std::uint64_t>());
  return v;
}

TEST(MemoriaServicio, ReleasesByChainHeightAndSealsTheWholeMemory) {
  APOYO_SIN_FICHEROS_DE_SECRETO();
  apoyo::DirTemporal dir;
  const std::string ruta = dir / "memoria.json";
  const Decisiones d = {decision(0, "h0"), decision(4000, "h1", "bloquear_barridos"), decision(4001, "h2"),
                        decision(6000, "h3")};
  escribir(ruta, escribir_memoria(d));
  apoyo::ServidorFalso nodo([](const apoyo::PeticionRecibida&) {
    return apoyo::Contestacion{200, R"({"result":5000,"error":null,"id":"altura"})"};
  });
  apoyo::ServidorFalso zk([](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{200, "{}"}; });
  apoyo::Servicio s({{"RUTA_MEMORIA_MIREL", ruta}, {"NODO_RPC", nodo.url()}, {"ZK_URL", zk.url()}});
  const auto p = s.puerto();

  // The first query goes out at start-up.
  json publica;
  for (auto fin = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < fin;) {
    publica = apoyo::get(p, "/mirel/memoria").json();
    if (publica["altura_cadena"] == 5000) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(publica["altura_cadena"], 5000);
  EXPECT_EQ(publica["liberadas_hasta_altura"], 4000);
  EXPECT_EQ(publica["decisiones"], 2);
  EXPECT_EQ(publica["con_accion_propuesta"], 1);
  EXPECT_EQ(alturas(publica["historial"]), (std::vector<std::uint64_t>{4000, 0}));
  const auto reciente = apoyo::get(p, "/mirel/memoria/reciente");
  EXPECT_EQ(reciente.estado, 200);
  EXPECT_EQ(reciente.cabecera("content-type"), "application/json");
  EXPECT_EQ(reciente.cuerpo, vista_reciente(Memoria(d), 5000).dump());
  EXPECT_EQ(alturas(reciente.json()["historial"]), (std::vector<std::uint64_t>{6000, 4001}));

  const std::string raiz = marco::sha256_hex("mirel-sello1h0h1h2h3");
  const std::string informe =
      R"({"altura_cadena":5000,"auditar_gratis":"/mirel/memoria",)"
      R"("capas":{"halo2":"pertenencia: la decision esta en el conjunto sellado","nova":"secuencia: N decisiones plegadas en tamaño constante"},)"
      R"("decisiones_liberadas":2,"decisiones_protegidas":2,)"
      R"("linea_temporal":{"ahora":"prueba ZK: funciona, sin decir donde mira","tras_1000_bloques":"publico y gratis: esto hizo, juzgalo"},)"
      R"("por_que_no_es_publico_en_vivo":"publicar en tiempo real que vigila y que va a hacer la operadora la convierte en blanco: dice donde golpear y cuando. El retardo protege la operacion, no esconde el resultado",)"
      R"("producto":"Sello ZK de la operadora Mirel",)"
      R"("que_prueba_sin_revelar":"que existen N decisiones bien formadas, encadenadas y tomadas bajo las reglas publicas",)"
      R"("raiz_merkle":")" + raiz + R"(",)"
      R"("reglas_publicas":{"permisos":"nada que mueva dinero o toque produccion se ejecuta sin autorizacion humana","reglas_primero":"condiciones claras y graves las resuelve una regla determinista, no el modelo"},)"
      R"("zk_servidor":"operativo"})";
  EXPECT_EQ(apoyo::get(p, "/mirel/memoria/prueba").cuerpo, informe);
  zk.cambiar([](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{404, "no"}; });
  const auto j = apoyo::get(p, "/mirel/memoria/prueba").json();
  EXPECT_EQ(j["zk_servidor"], "no disponible");
  EXPECT_EQ(j["raiz_merkle"], raiz);
  for (const auto& pedida : zk.recibidas()) {
    EXPECT_EQ(pedida.metodo, "GET");
    EXPECT_EQ(pedida.objetivo, "/health");
  }

  // The resonance monitor asks the same node with its own id.
  std::vector<apoyo::PeticionRecibida> consultas;
  for (auto& pedida : nodo.recibidas())
    if (json::parse(pedida.cuerpo)["id"] == "altura") consultas.push_back(std::move(pedida));
  ASSERT_EQ(consultas.size(), 1u);  // the next one is 120 s away
  EXPECT_EQ(consultas[0].metodo, "POST");
  EXPECT_EQ(json::parse(consultas[0].cuerpo),
            json::parse(R"({"id":"altura","jsonrpc":"1.0","method":"getblockcount","params":[]})"));
}

TEST(MemoriaServicio, WithoutNodeOrProverOnlyHeightZeroIsPublic) {
  APOYO_SIN_FICHEROS_DE_SECRETO();
  apoyo::DirTemporal dir;
  const std::string ruta = dir / "memoria.json";
  escribir(ruta, escribir_memoria({decision(0, "a"), decision(7, "b"), decision(0, "c")}));
  apoyo::Servicio s({{"RUTA_MEMORIA_MIREL", ruta}});  // node and prover on a closed port
  const auto p = s.puerto();
  const auto publica = apoyo::get(p, "/mirel/memoria").json();
  EXPECT_EQ(publica["altura_cadena"], 0);
  EXPECT_EQ(publica["liberadas_hasta_altura"], 0);
  EXPECT_EQ(publica["decisiones"], 2);
  EXPECT_EQ(apoyo::get(p, "/mirel/memoria/reciente").json()["decisiones"], 1);
  const auto sello = apoyo::get(p, "/mirel/memoria/prueba").json();
  EXPECT_EQ(sello["zk_servidor"], "no disponible");
  EXPECT_EQ(sello["decisiones_liberadas"], 2);
  EXPECT_EQ(sello["decisiones_protegidas"], 1);

  // No file at all: an empty memory, nothing said, nothing set aside.
  apoyo::Servicio vacio;
  const auto v = apoyo::get(vacio.puerto(), "/mirel/memoria/prueba").json();
  EXPECT_EQ(v["decisiones_liberadas"], 0);
  EXPECT_EQ(v["decisiones_protegidas"], 0);
  EXPECT_EQ(v["raiz_merkle"], marco::sha256_hex("mirel-sello1"));
  EXPECT_EQ(vacio.proceso().errores().find("[memoria]"), std::string::npos);
  EXPECT_FALSE(fs::exists(vacio.dir() / "mirel_memoria.json.ilegible"));
}

// Blocks until a file named `nombre` is created in the watched folder, or the time is up.
bool esperar_creacion(int inotify, const std::string& nombre, std::chrono::steady_clock::time_point fin) {
  alignas(inotify_event) char buf[4096];
  while (std::chrono::steady_clock::now() < fin) {
    pollfd pfd{inotify, POLLIN, 0};
    const auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
    if (::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(resto.count(), 0))) <= 0) continue;
    const ssize_t n = ::read(inotify, buf, sizeof buf);
    for (ssize_t i = 0; i < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + i);
      if (e->len > 0 && nombre == e->name) return true;
      i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return false;
}

// The service's persistence loop over the memory file at argumentos[0], on a manual clock moved
// past the first save at once; says how many records it loaded, then waits to be killed.
APOYO_HIJO(guardar_memoria) {
  auto m = MemoriaOnChain::nueva(argumentos.at(0));
  std::cout << "cargadas " << (*m->decisiones.intentar())->lista.size() << std::endl;
  auto reloj = std::make_shared<marco::RelojManual>();
  marco::Runtime runtime(1);
  runtime.arrancar();
  marco::lanzar(runtime, bucle_guardado(m, reloj));
  if (!reloj->esperar_durmientes(1)) return 2;
  reloj->avanzar(marco::kPeriodoGuardado);
  std::this_thread::sleep_for(60s);
  return 3;
}

// The first save: the file rewritten in its own format, an unreadable file kept aside and
// replaced by "[]", and a process killed in the middle of a save. Start-up runs in the real
// binary; the saves run the service's own loop on a manual clock (in this process, and in a
// child of it for the kill).
TEST(MemoriaServicio, FirstSaveRewritesKeepsAsideAndSurvivesAKill) {
  APOYO_SIN_FICHEROS_DE_SECRETO();
  // Members out of order, unknown ones, white space, `txid` missing, `herramienta` null.
  apoyo::DirTemporal dir_formato;
  const std::string ruta_formato = dir_formato / "memoria.json";
  const std::string original_formato =
      "[ {\"txid\": null, \"extra\": [1, {\"a\": 2}], \"hash\": \"h1\", \"ejecutada\": true, \"razon\": \"r\",\n"
      "   \"observacion\": \"o\\u00f1\", \"momento\": -5, \"altura\": 3, \"herramienta\": null},\n"
      "  {\"altura\": 4, \"momento\": 6, \"observacion\": \"p\", \"razon\": \"s\", \"ejecutada\": false,"
      " \"hash\": \"h2\", \"herramienta\": \"revisar_flujo\"} ]\n";
  escribir(ruta_formato, original_formato);
  // A record without `hash`.
  apoyo::DirTemporal dir_ilegible;
  const std::string ruta_ilegible = dir_ilegible / "memoria.json";
  const std::string ilegible =
      R"([{"altura":1,"momento":2,"observacion":"o","razon":"r","ejecutada":false,"hash":"h"},)"
      R"({"altura":1,"momento":2,"observacion":"o","razon":"r","ejecutada":false}])";
  escribir(ruta_ilegible, ilegible);
  // Large enough for the save to take a while; written in another member order than the
  // service writes, so the old and the new file can be told apart.
  apoyo::DirTemporal dir_muerte;
  const std::string ruta_muerte = dir_muerte / "memoria.json";
  Decisiones grande;
  std::string viejo = "[";
  for (int i = 0; i < 60'000; ++i) {
    grande.push_back(decision(0, marco::sha256_hex(std::to_string(i)), i % 2 ? std::optional<std::string>("x") : std::nullopt));
    const auto& r = grande.back();
    if (i) viejo += ',';
    viejo += json{{"hash", r.hash}, {"altura", r.altura}, {"momento", r.momento}, {"observacion", r.observacion},
                  {"razon", r.razon}, {"ejecutada", r.ejecutada}, {"herramienta", r.herramienta ? json(*r.herramienta) : json()}}
                 .dump();
  }
  viejo += ']';
  escribir(ruta_muerte, viejo);
  const std::string nuevo = escribir_memoria(grande);

  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(inotify, 0);
  ASSERT_GE(::inotify_add_watch(inotify, dir_muerte.ruta().c_str(), IN_CREATE), 0);

  {
    apoyo::Servicio formato({{"RUTA_MEMORIA_MIREL", ruta_formato}});
    apoyo::Servicio ilegible_s({{"RUTA_MEMORIA_MIREL", ruta_ilegible}});

    // The unreadable file is set aside at start-up, before any save.
    EXPECT_TRUE(ilegible_s.proceso().esperar_error("[memoria] " + ruta_ilegible +
                                                       " no se puede leer como memoria sellada: apartado en " +
                                                       ruta_ilegible + ".ilegible\n",
                                                   5s));
    EXPECT_EQ(leer(ruta_ilegible + ".ilegible"), ilegible);
    EXPECT_FALSE(fs::exists(ruta_ilegible));
    EXPECT_EQ(apoyo::get(ilegible_s.puerto(), "/mirel/memoria").json()["decisiones"], 0);
    EXPECT_EQ(apoyo::get(ilegible_s.puerto(), "/mirel/memoria/reciente").json()["decisiones"], 0);
    EXPECT_EQ(formato.proceso().errores().find("[memoria]"), std::string::npos);
    const auto j = apoyo::get(formato.puerto(), "/mirel/memoria/reciente").json();  // no height: both recent
    EXPECT_EQ(alturas(j["historial"]), (std::vector<std::uint64_t>{4, 3}));
    EXPECT_EQ(j["historial"][1]["herramienta"], nullptr);
    EXPECT_EQ(j["historial"][1]["txid"], nullptr);
    EXPECT_EQ(j["historial"][1]["observacion"], "oñ");
  }

  // Killed once the temporary twin has its first bytes (or at once, if it is gone already).
  auto muerte = apoyo::hijo("guardar_memoria", {ruta_muerte});
  EXPECT_TRUE(muerte->esperar_linea("cargadas 60000", 30s));
  const bool visto = esperar_creacion(inotify, "memoria.json.tmp", std::chrono::steady_clock::now() + 30s);
  std::error_code ec;
  for (auto fin = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < fin;) {
    const auto n = fs::file_size(ruta_muerte + ".tmp", ec);
    if (ec || n > 0) break;
  }
  muerte->senal(SIGKILL);
  ::close(inotify);
  ASSERT_TRUE(visto);
  ASSERT_TRUE(muerte->esperar_fin(10s));
  const std::string tras_muerte = leer(ruta_muerte);
  EXPECT_TRUE(tras_muerte == viejo || tras_muerte == nuevo) << "a torn file of " << tras_muerte.size() << " bytes";
  std::cout << "killed with " << fs::file_size(ruta_muerte + ".tmp", ec) << " of " << nuevo.size()
            << " bytes in the twin; the file is the " << (tras_muerte == viejo ? "old" : "new") << " one\n";
  // And it loads whole again.
  apoyo::Servicio otra({{"RUTA_MEMORIA_MIREL", ruta_muerte}});
  EXPECT_EQ(apoyo::get(otra.puerto(), "/mirel/memoria").json()["decisiones"], 60'000);

  // The first save of the other two, one period after start and not before.
  {
    auto reloj = std::make_shared<marco::RelojManual>();
    marco::Runtime runtime(1);
    runtime.arrancar();
    marco::lanzar(runtime, bucle_guardado(MemoriaOnChain::nueva(ruta_formato), reloj));
    marco::lanzar(runtime, bucle_guardado(MemoriaOnChain::nueva(ruta_ilegible), reloj));
    ASSERT_TRUE(reloj->esperar_durmientes(2));
    reloj->avanzar(marco::kPeriodoGuardado - 1s);
    EXPECT_EQ(leer(ruta_formato), original_formato);
    EXPECT_FALSE(fs::exists(ruta_ilegible));
    reloj->avanzar(1s);
    ASSERT_TRUE(reloj->esperar_durmientes(2));  // both saved, asleep again
  }
  const std::string esperado_formato =
      R"([{"altura":3,"momento":-5,"observacion":"oñ","herramienta":null,"razon":"r","ejecutada":true,"hash":"h1","txid":null},)"
      R"({"altura":4,"momento":6,"observacion":"p","herramienta":"revisar_flujo","razon":"s","ejecutada":false,"hash":"h2","txid":null}])";
  EXPECT_EQ(leer(ruta_formato), esperado_formato);
  EXPECT_EQ(leer(ruta_ilegible), "[]");
  EXPECT_EQ(leer(ruta_ilegible + ".ilegible"), ilegible);  // moved once, never touched again
  EXPECT_FALSE(fs::exists(ruta_formato + ".tmp"));
}

}  // namespace
}  // namespace memoria_onchain
