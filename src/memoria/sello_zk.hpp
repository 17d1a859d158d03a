// The seal report over the decision memory: protected and released counts, one root digest,
// and whether the zero-knowledge proving service answers.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "marco/http.hpp"
#include "marco/rutas.hpp"
#include "marco/tarea.hpp"
#include "memoria/memoria_onchain.hpp"

namespace sello_zk {

struct EstadoSello {
  EstadoSello(std::string zk_url, std::shared_ptr<memoria_onchain::MemoriaOnChain> memoria);
  EstadoSello(const EstadoSello&) = delete;
  EstadoSello& operator=(const EstadoSello&) = delete;

  const std::string zk_url;
  const std::shared_ptr<memoria_onchain::MemoriaOnChain> memoria;
};

// GET zk_url + "/health" with a fresh client and a 20 s limit: true for a 2xx status.
marco::Tarea<bool> zk_operativo(std::string zk_url);

// The report for a summary and the probe's outcome.
nlohmann::json informe(const memoria_onchain::ResumenSellado& r, bool zk_operativo);

// Handler: the summary first, then the probe with no lock held.
marco::Tarea<marco::Respuesta> prueba(EstadoSello& e);

// GET /mirel/memoria/prueba.
marco::Router router(std::shared_ptr<EstadoSello> e);

}  // namespace sello_zk
