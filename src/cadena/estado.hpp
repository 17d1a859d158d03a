// Node status, peers and reward balances, and the intake of signed inquiry attestations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "marco/hash_texto.hpp"
#include "marco/http.hpp"
#include "marco/mutex_async.hpp"
#include "marco/resultado.hpp"
#include "marco/rutas.hpp"

namespace cadena {

// The start-up record: the shared secret, the node's RPC URL and the reward figures.
struct Config {
  std::string secreto;
  std::string rpc;
  double peso_score = 10.0;
  double peso_amenaza = 0.5;
  double recompensa_max = 100.0;
};

struct Estado {
  explicit Estado(Config c);
  Estado(const Estado&) = delete;
  Estado& operator=(const Estado&) = delete;

  const Config config;
  // Lock order: saldos before eventos_poi; nonces is never held with another lock.
  marco::Protegido<marco::ConjuntoTexto> nonces;
  marco::Protegido<std::map<std::string, double>> saldos;
  marco::Protegido<std::uint64_t> eventos_poi;
  // The joining sheet never changes after start-up: served as bytes.
  const std::shared_ptr<const std::string> hoja_peers;
};

struct Atestacion {
  std::string address;
  std::int64_t inquiry_score = 0;
  std::int64_t threats_detected = 0;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::string nonce;
};

// Reads the record from an object (any member order, unknown members ignored) or from an array
// of the six values in order; a member missing, repeated or of another type is refused.
// Gives the fault's description, or nothing.
std::optional<std::string> leer_atestacion(const nlohmann::json& valor, const marco::json::Documento& doc,
                                           Atestacion& a);

// ["PROI",1,"<address>",<score>,<threats>,<start>,<end>,"<nonce>"], concatenated verbatim.
std::string mensaje_firmado(const Atestacion& a);

// The reward in nuvel, rounded to six decimals (halves away from zero).
double recompensa(const Config& c, std::int64_t inquiry_score, std::int64_t threats_detected);

// The window refusal for `ahora`, if any: "ventana en el futuro" or "ventana caducada".
std::optional<std::string> fallo_ventana(std::int64_t window_end, std::int64_t ahora);

// The engine's balances as read by /status.
struct LecturaMotor {
  std::optional<double> supply;  // nothing: no usable reply
  std::uint64_t holders = 0;
};
LecturaMotor interpretar_motor(const std::optional<std::string>& cuerpo);

nlohmann::json hoja_peers(const std::string& rpc);

// Handlers.
marco::Tarea<marco::Respuesta> estado(Estado& e);
marco::Tarea<marco::Respuesta> saldos(Estado& e);
marco::Tarea<marco::Respuesta> submit(Estado& e, const marco::json::Documento& cuerpo);
marco::Respuesta peers(const Estado& e);

// GET /status, GET /nuvel/balances, POST /poi/submit, GET /peers.
marco::Router router(std::shared_ptr<Estado> e);

}  // namespace cadena
