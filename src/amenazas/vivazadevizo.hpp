// Guardian shield: the published figures of the network's defensive layers and the register of
// guardians.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "marco/hash_texto.hpp"
#include "marco/http.hpp"
#include "marco/mutex_async.hpp"
#include "marco/rutas.hpp"

namespace marco::json {
struct Documento;
}

namespace vivazadevizo {

struct Guardian {
  std::string direccion;
  double karma = 0.0;  // not changed by this service
  std::uint64_t eventos = 0;  // enrolments of this address
  std::int64_t ultima_inscripcion = 0;
  bool verificado = false;  // the latest enrolment carried a valid signature
};

using Guardianes = marco::MapaTexto<Guardian>;

struct ResumenEscudo {
  double nuvel_hoy = 0.0;
  double nuvel_total = 0.0;
  std::uint64_t guardianes = 0;
  std::uint64_t ataques_recientes = 0;
};

class Escudo {
 public:
  // `secreto`: the service's shared HMAC secret, the key of the enrolment signatures.
  explicit Escudo(std::string secreto);
  Escudo(const Escudo&) = delete;
  Escudo& operator=(const Escudo&) = delete;

  // Each part behind its own lock; no operation holds two at once. The three figures keep
  // their start values: nothing in this service feeds them.
  marco::Protegido<double> nuvel_hoy{0.0};
  marco::Protegido<double> nuvel_total{0.0};
  marco::Protegido<std::uint64_t> ataques_recientes{0};
  marco::Protegido<Guardianes> guardianes;

  // The four figures, each read under its own lock in turn.
  marco::Tarea<ResumenEscudo> resumen();

  // True when `firma` is the lower-case hex HMAC-SHA256 of `direccion` under the secret.
  bool firma_valida(std::string_view direccion, std::string_view firma) const;

 private:
  const std::string secreto_;
};

// Enrols (or enrols again) an address at `ahora`.
void inscribir_en(Guardianes& g, const std::string& direccion, bool verificado, std::int64_t ahora);
double factor_dificultad(double nuvel_hoy);
double umbral_karma(std::uint64_t ataques_recientes, std::uint64_t guardianes);
nlohmann::json armar_estado(const ResumenEscudo& r, const Guardianes& g);

// Handlers.
marco::Tarea<marco::Respuesta> inscribir(Escudo& e, const marco::json::Documento& cuerpo);
marco::Tarea<marco::Respuesta> estado(Escudo& e);

// GET /talvek/escudo, POST /talvek/guardian.
marco::Router router(std::shared_ptr<Escudo> e);

}  // namespace vivazadevizo
