/*
 * Serves the reward ledger's HTTP routes: status, balances, the peer sheet and attestation
 * submission. submit reads the attestation's six fields and rebuilds the exact signed message. It
 * then checks its HMAC, the time window and the nonce, and credits the computed reward to the
 * address while counting the event. Balances, nonces and the event counter each sit behind their
 * own lock, and where two are held, balances is taken before the counter.
 */
#include "cadena/estado.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "cadena/red.hpp"
#include "marco/cliente.hpp"
#include "marco/entorno.hpp"
#include "marco/hash.hpp"
#include "marco/json.hpp"
#include "marco/saturado.hpp"
#include "marco/tiempo.hpp"

namespace cadena {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;

Estado::Estado(Config c)
    : config(std::move(c)), eventos_poi(0), hoja_peers(marco::serializar_una_vez(cadena::hoja_peers(config.rpc))) {}

std::optional<std::string> leer_atestacion(const json& valor, const marco::json::Documento& doc, Atestacion& a) {
  marco::json::LectorRegistro l(valor, doc, "struct Atestacion",
                                {"address", "inquiry_score", "threats_detected", "window_start", "window_end", "nonce"});
  l.campo(0, a.address).campo(1, a.inquiry_score).campo(2, a.threats_detected);
  l.campo(3, a.window_start).campo(4, a.window_end).campo(5, a.nonce);
  // A fault from reading the fields comes back as its text; none means the attestation was read
  // whole.
  if (auto e = l.fin()) return e->texto();
  return std::nullopt;
}

std::string mensaje_firmado(const Atestacion& a) {
  std::string m;
  m.reserve(64 + a.address.size() + a.nonce.size());
  // These exact bytes are what is signed, with address and nonce inserted as given, so any change
  // to the layout makes earlier signatures fail. Example: address a, score 5, threats 2, window 10
  // to 20 and nonce n give ["PROI",1,"a",5,2,10,20,"n"].
  m += "[\"PROI\",1,\"";
  m += a.address;
  m += "\",";
  m += std::to_string(a.inquiry_score);
  m += ',';
  m += std::to_string(a.threats_detected);
  m += ',';
  m += std::to_string(a.window_start);
  m += ',';
  m += std::to_string(a.window_end);
  m += ",\"";
  m += a.nonce;
  m += "\"]";
  return m;
}

double recompensa(const Config& c, std::int64_t inquiry_score, std::int64_t threats_detected) {
  // The score is clamped to 0..10000 and negative threat counts to 0; a score of 12000 counts as
  // 10000, so its term is the full peso_score.
  const double s = static_cast<double>(std::clamp<std::int64_t>(inquiry_score, 0, 10000));
  const double t = static_cast<double>(std::max<std::int64_t>(threats_detected, 0));
  const double bruto = c.peso_score * s / 10000.0 + c.peso_amenaza * t;
  const double tope = std::min(bruto, c.recompensa_max);
  // Capped at recompensa_max, floored at 0, then rounded to six decimals: 0.1234567 becomes
  // 0.123457.
  return std::round(std::max(tope, 0.0) * 1'000'000.0) / 1'000'000.0;
}

std::optional<std::string> fallo_ventana(std::int64_t window_end, std::int64_t ahora) {
  // Saturated differences: any signed 64-bit window end is compared without overflow.
  if (marco::restar_saturado(window_end, ahora) > 60) return "ventana en el futuro";
  // Example: an end 61 s ahead fails as future and one 3601 s behind fails as expired; exactly 60
  // and 3600 pass.
  if (marco::restar_saturado(ahora, window_end) > 3600) return "ventana caducada";
  return std::nullopt;
}

LecturaMotor interpretar_motor(const std::optional<std::string>& cuerpo) {
  LecturaMotor l;
  // No body, or text that does not parse, returns the reading untouched.
  if (!cuerpo) return l;
  auto doc = marco::json::parsear(*cuerpo);
  if (!doc.ok()) return l;
  double suma = 0.0;
  if (doc->valor.is_object()) {
    // holders counts every member, while supply sums only the numeric ones: {"a":1.5,"b":"x"}
    // gives 2 holders and 1.5. A non-object body still sets supply, to 0.
    l.holders = doc->valor.size();
    for (const auto& [clave, v] : doc->valor.items())
      if (v.is_number()) suma += v.get<double>();
  }
  l.supply = suma;
  return l;
}

json hoja_peers(const std::string& rpc) {
  json semillas = json::array();
  for (auto s : red::kSemillas) semillas.push_back(std::string(s) + ":" + std::to_string(red::kPuertoP2P));
  return json{
      {"aviso", "verifica el genesis antes de confiar en los datos de un par"},
      {"bech32_hrp", red::kHrpBech32},
      {"como_unirse",
       {"1. arrancar la imagen con un datadir vacio", "2. el nodo contacta las semillas y descarga la cadena",
        "3. COMPROBAR que getblockhash 0 coincide con el genesis de arriba",
        "4. opcional: reportar al swarm por POST /swarm/reporte"}},
      {"consenso",
       {{"l1", "Proof of Karma (SHA3 + commitment de karma)"},
        {"nuvel", "Proof of Inquiry (off-chain, firmado por TalvekGate)"}}},
      {"genesis", red::kGenesis},
      {"puerto_p2p", red::kPuertoP2P},
      {"red", red::kNombre},
      {"rpc_nodo", rpc},
      {"semillas", semillas},
  };
}

namespace {

// GET <base>/nuvel/balances with a fresh client and an 8 s limit: the body, whatever the status.
Tarea<std::optional<std::string>> leer_nuvel(std::string base) {
  marco::cliente::Solicitud s;
  s.url = base + "/nuvel/balances";
  s.limite = std::chrono::seconds(8);
  auto r = co_await marco::cliente::pedir(std::move(s));
  if (!r.ok()) co_return std::nullopt;
  co_return std::move(r->cuerpo);
}

Respuesta error_atestacion(std::uint16_t estado, std::string texto) {
  return marco::responder_json(estado, json{{"error", std::move(texto)}});
}

}  // namespace

Tarea<Respuesta> estado(Estado& e) {
  // submit takes balances before the counter, so holding balances here also stops the count from
  // moving, and the local total and the count agree.
  auto saldos = co_await e.saldos.bloquear();  // held until the reply is built, engine call included
  double local = 0.0;
  for (const auto& [direccion, saldo] : *saldos) local += saldo;
  std::uint64_t eventos = 0;
  {
    auto contador = co_await e.eventos_poi.bloquear();
    eventos = *contador;
  }
  // The engine's base comes from the environment, with a local default, and its read is bounded by
  // the 8 s limit.
  const std::string base = marco::variable_o("NUVEL_URL", "http://127.0.0.1:5000");
  const LecturaMotor motor = interpretar_motor(co_await leer_nuvel(base));
  json r{
      {"consenso",
       {{"kovra", "PoK (L1) — verificado contra el nodo, no reimplementado"},
        {"nuvel", "PoI (off-chain, TalvekGate-signed)"}}},
      {"eventos_poi", eventos},
      {"flujo", "sensor XDP -> talvek-trace -> PoI /poi/submit -> NUVEL"},
      {"fuente_nuvel", base},
      {"holders", motor.holders},
      {"nota", "el supply se LEE del motor PoI, no se recalcula aqui"},
      {"nuvel_supply", motor.supply ? json(*motor.supply) : json(nullptr)},
      {"nuvel_visto_local", local},
      {"servicio", "velmora-unificado"},
  };
  co_return marco::responder_json(r);
}

Tarea<Respuesta> saldos(Estado& e) {
  auto s = co_await e.saldos.bloquear();
  json r = json::object();
  for (const auto& [direccion, saldo] : *s) r[direccion] = saldo;
  co_return marco::responder_json(r);
}

Tarea<Respuesta> submit(Estado& e, const marco::json::Documento& cuerpo) {
  Atestacion a;
  const json& valor = cuerpo.valor;
  const json* registro = nullptr;
  if (valor.is_object()) {
    // Any value under the key is passed on; leer_atestacion decides whether it is a valid record.
    if (auto it = valor.find("attestation"); it != valor.end()) registro = &*it;
  }
  if (!registro) co_return error_atestacion(400, "atestacion invalida: missing field `attestation`");
  if (auto fallo = leer_atestacion(*registro, cuerpo, a)) co_return error_atestacion(400, "atestacion invalida: " + *fallo);

  std::string firma;
  // A missing or non-string signature stays empty and goes to verification like any other.
  if (auto it = valor.find("signature"); it != valor.end() && it->is_string()) firma = it->get<std::string>();
  const std::string mensaje = mensaje_firmado(a);
  // The signature is checked before the window and the nonce, so an unsigned request never touches
  // the nonce set.
  if (!marco::verificar_firma(e.config.secreto, mensaje, firma)) co_return error_atestacion(401, "firma invalida");

  if (auto fallo = fallo_ventana(a.window_end, marco::ahora_unix())) co_return error_atestacion(400, *fallo);

  {
    auto nonces = co_await e.nonces.bloquear();
    // The nonce is recorded before the reward is computed, so a request rejected below for a zero
    // reward has still used its nonce.
    if (!nonces->insert(a.nonce).second) co_return error_atestacion(409, "nonce ya usado (replay)");
  }

  const double premio = recompensa(e.config, a.inquiry_score, a.threats_detected);
  if (premio <= 0) co_return error_atestacion(400, "recompensa cero");

  // The reply's id is the first 32 hex characters of the signed message's SHA-256.
  const std::string id = marco::sha256_hex(mensaje).substr(0, 32);
  {
    auto s = co_await e.saldos.bloquear();
    (*s)[a.address] += premio;
    // The counter is taken while balances is still held, in the same order as estado.
    auto contador = co_await e.eventos_poi.bloquear();
    ++*contador;
  }
  co_return marco::responder_json(
      json{{"address", a.address}, {"attestation", id}, {"nuvel_reward", premio}, {"success", true}});
}

Respuesta peers(const Estado& e) { return marco::responder_fijo(e.hoja_peers); }

marco::Router router(std::shared_ptr<Estado> e) {
  marco::Router r;
  r.get("/status", [e](marco::Contexto&) { return estado(*e); });
  r.get("/nuvel/balances", [e](marco::Contexto&) { return saldos(*e); });
  // Only the signature and the attestation's six fields are built.
  using marco::json::Forma;
  r.post_json("/poi/submit",
              Forma::de_ruta(Forma::registro(
                  {"signature"},
                  {{"attestation", Forma::registro({"address", "inquiry_score", "threats_detected", "window_start",
                                                    "window_end", "nonce"})}})),
              [e](marco::Contexto& c) { return submit(*e, *c.documento); });
  r.get("/peers", [e](marco::Contexto&) { return peers(*e); });
  return r;
}

}  // namespace cadena
