/*
 * Builds the seal report at GET /mirel/memoria/prueba. It takes the memory's summary first
 * (height, then the counts and root under the decisions lock), probes the proving service's health
 * endpoint afterwards with no lock held, and merges the two into one JSON report. EstadoSello only
 * carries the service address and the shared memory.
 */
#include "memoria/sello_zk.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "marco/cliente.hpp"

namespace sello_zk {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;

EstadoSello::EstadoSello(std::string url, std::shared_ptr<memoria_onchain::MemoriaOnChain> m)
    : zk_url(std::move(url)), memoria(std::move(m)) {}

// A failed request or any status outside 200–299 reads as not operating; the 20 s limit bounds how
// long a report request can wait on the probe.
Tarea<bool> zk_operativo(std::string zk_url) {
  marco::cliente::Solicitud s;
  s.url = std::move(zk_url) + "/health";
  s.limite = std::chrono::seconds(20);
  auto r = co_await marco::cliente::pedir(std::move(s));
  co_return r.ok() && r->estado >= 200 && r->estado <= 299;
}

// Plain json keeps its keys in ascending order, so the report is serialized in key order; a
// missing root becomes JSON null.
json informe(const memoria_onchain::ResumenSellado& r, bool zk) {
  return json{
      {"altura_cadena", r.altura},
      {"auditar_gratis", "/mirel/memoria"},
      {"capas",
       {{"halo2", "pertenencia: la decision esta en el conjunto sellado"},
        {"nova", "secuencia: N decisiones plegadas en tamaño constante"}}},
      {"decisiones_liberadas", r.liberadas},
      {"decisiones_protegidas", r.protegidas},
      {"linea_temporal",
       {{"ahora", "prueba ZK: funciona, sin decir donde mira"},
        {"tras_1000_bloques", "publico y gratis: esto hizo, juzgalo"}}},
      {"por_que_no_es_publico_en_vivo",
       "publicar en tiempo real que vigila y que va a hacer la operadora la convierte en blanco: dice donde golpear "
       "y cuando. El retardo protege la operacion, no esconde el resultado"},
      {"producto", "Sello ZK de la operadora Mirel"},
      {"que_prueba_sin_revelar", "que existen N decisiones bien formadas, encadenadas y tomadas bajo las reglas publicas"},
      {"raiz_merkle", r.raiz ? json(*r.raiz) : json(nullptr)},
      {"reglas_publicas",
       {{"permisos", "nada que mueva dinero o toque produccion se ejecuta sin autorizacion humana"},
        {"reglas_primero", "condiciones claras y graves las resuelve una regla determinista, no el modelo"}}},
      {"zk_servidor", zk ? "operativo" : "no disponible"},
  };
}

Tarea<Respuesta> prueba(EstadoSello& e) {
  // The summary comes first, so no memory lock is held during the probe, which can take up to 20
  // s.
  const memoria_onchain::ResumenSellado r = co_await e.memoria->resumen_sellado();
  const bool zk = co_await zk_operativo(e.zk_url);
  co_return marco::responder_json(informe(r, zk));
}

marco::Router router(std::shared_ptr<EstadoSello> e) {
  marco::Router r;
  // The lambda copies the shared_ptr, keeping the state alive for each request.
  r.get("/mirel/memoria/prueba", [e](marco::Contexto&) { return prueba(*e); });
  return r;
}

}  // namespace sello_zk
