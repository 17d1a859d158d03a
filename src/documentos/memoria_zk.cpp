#include "documentos/memoria_zk.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace memoria_zk {

using nlohmann::json;

namespace {

// The paths are published, not served here.
constexpr std::array<Recurso, 6> kRecursos = {{
    {"/memoria/buscar",
     "Vector search over real attack events observed by 19 sensors across 19 regions. The value is the corpus, not "
     "the engine: these are attacks that actually hit infrastructure, corroborated across independent nodes.",
     0.012, std::nullopt},
    {"/memoria/similares",
     "Given an attack signature, return the closest known events with their corroboration count. Answers 'has "
     "anyone else seen this' without exposing which node saw what.",
     0.018, std::nullopt},
    {"/memoria/grafo", "Relationship graph between attackers, targets and techniques, built from corroborated events.",
     0.02, "memgraph is currently DOWN; this resource stays out of the catalogue until it answers"},
    {"/zk/probar-amenaza",
     "Halo2 proof that a given threat was observed by N independent sensors, WITHOUT revealing which sensors, their "
     "locations, or the raw events. Lets you sell threat intelligence without handing over the network that "
     "produced it.",
     0.045, "proofs are verified off-chain; no on-chain verifier is deployed yet"},
    {"/zk/verificar",
     "Verify a Halo2 proof produced by this network. Cheaper than producing one because verification is the cheap "
     "side of the asymmetry.",
     0.008, "off-chain verification only"},
    {"/zk/prueba-reserva",
     "Proof of reserves: shows the treasury holds at least X without revealing the exact balance or the addresses.",
     0.035, "off-chain verification only"},
}};

json recursos(std::initializer_list<std::size_t> filas) {
  json lista = json::array();
  for (std::size_t i : filas) {
    const Recurso& r = kRecursos[i - 1];
    lista.push_back({{"limitacion", r.limitacion ? json(std::string(*r.limitacion)) : json(nullptr)},
                     {"precio_usdc", r.precio_usdc},
                     {"ruta", r.ruta},
                     {"valor", r.valor}});
  }
  return lista;
}

}  // namespace

json memoria() {
  return json{
      {"corpus", "eventos de defensa corroborados por 19 sensores en 19 regiones"},
      {"por_que_no_es_copiable",
       "el valor esta en el corpus, no en el motor: cualquiera monta un Qdrant, nadie tiene estos eventos"},
      {"recursos", recursos({1, 2, 3})},
  };
}

json zk() {
  return json{
      {"alcance", "las pruebas se verifican FUERA de la cadena; no hay verificador on-chain desplegado"},
      {"por_que_importa", "permite vender inteligencia de amenazas sin entregar la red que la produjo"},
      {"recursos", recursos({4, 5, 6})},
      {"servicio", "computo verificable: probar sin revelar"},
  };
}

json catalogo() {
  return json{
      {"excluidos", 1},
      {"por_que_excluidos",
       "un recurso cuyo backend no responde no se publica: cobrar por un 404 es lo que hace que un cliente no vuelva"},
      {"recursos", recursos({1, 2, 4, 5, 6})},
      {"servicio", "memoria y computo verificable"},
  };
}

marco::Router router() {
  marco::Router r;
  auto fijo = [](json doc) {
    return [cuerpo = marco::serializar_una_vez(doc)](marco::Contexto&) { return marco::responder_fijo(cuerpo); };
  };
  r.get("/memoria", fijo(memoria()));
  r.get("/zk", fijo(zk()));
  r.get("/memoria-zk", fijo(catalogo()));
  return r;
}

}  // namespace memoria_zk
