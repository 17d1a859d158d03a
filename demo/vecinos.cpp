#include "vecinos.hpp"

#include <cmath>
#include <ctime>
#include <regex>

#include "firmas.hpp"
#include "marco/hash.hpp"

namespace demo::vecinos {

namespace {

using json = nlohmann::json;

Respuesta error(unsigned estado, const std::string& texto) { return {estado, json{{"error", texto}}.dump()}; }

// --- nuvel reward engine ----------------------------------------------------------------------

double suma(const std::map<std::string, double>& saldos) {
  double s = 0;
  for (const auto& [k, v] : saldos) s += v;
  return s;
}

std::optional<Atestacion> leer_atestacion(const json& a) {
  auto entero = [&](const char* k) -> std::optional<std::int64_t> {
    // Fields must be JSON integers, so a float or a quoted number makes the whole attestation
    // unreadable.
    if (!a.contains(k) || !a[k].is_number_integer()) return std::nullopt;
    return a[k].get<std::int64_t>();
  };
  auto texto = [&](const char* k) -> std::optional<std::string> {
    if (!a.contains(k) || !a[k].is_string()) return std::nullopt;
    return a[k].get<std::string>();
  };
  if (!a.is_object()) return std::nullopt;
  auto addr = texto("address"), nonce = texto("nonce");
  auto s = entero("inquiry_score"), t = entero("threats_detected"), ws = entero("window_start"),
       we = entero("window_end");
  // Any field that is missing or has the wrong type gives nullopt, which /poi/submit answers with
  // 400.
  if (!addr || !nonce || !s || !t || !ws || !we) return std::nullopt;
  return Atestacion{*addr, *s, *t, *ws, *we, *nonce};
}

Respuesta motor(Red& red, Vecinos& v, const Peticion& p) {
  if (p.metodo == "GET" && p.objetivo == "/nuvel/balances") return {200, json(v.saldos).dump()};
  if (p.metodo == "GET" && p.objetivo == "/status") {
    return {200, json{{"motor", "nuvel"},
                      {"nodo", v.nodo->nombre},
                      {"estado", "sincronizado"},
                      {"altura", red.altura},
                      {"holders", v.saldos.size()},
                      {"supply", std::round(suma(v.saldos) * 1e6) / 1e6},
                      {"atestaciones_aceptadas", v.atestaciones}}
                     .dump()};
  }
  if (p.metodo == "POST" && p.objetivo == "/poi/submit") {
    const auto cuerpo = json::parse(p.cuerpo, nullptr, false);
    if (!cuerpo.is_object() || !cuerpo.contains("attestation")) return error(400, "atestacion invalida");
    const auto a = leer_atestacion(cuerpo["attestation"]);
    if (!a) return error(400, "atestacion invalida");
    // An absent or non-string signature is checked as an empty string.
    const std::string firma = cuerpo.contains("signature") && cuerpo["signature"].is_string()
                                  ? cuerpo["signature"].get<std::string>()
                                  : std::string();
    // The signature is checked before the nonce is recorded, so an unsigned request cannot use up
    // a nonce.
    if (!marco::verificar_firma(red.secreto, mensaje_atestacion(*a), firma)) return error(401, "firma invalida");
    // The nonce is stored before the reward is computed, so a nonce that earned a zero reward
    // still gets 409 when it comes back.
    if (!v.nonces.insert(a->nonce).second) return error(409, "nonce ya usado (replay)");
    const double premio = recompensa(a->inquiry_score, a->threats_detected);
    if (premio <= 0) return error(400, "recompensa cero");
    // operator[] creates the holder at 0 on its first reward, and that is what raises holders in
    // /status.
    v.saldos[a->address] += premio;
    ++v.atestaciones;
    return {200, json{{"address", a->address}, {"nuvel_reward", premio}, {"success", true}}.dump()};
  }
  return error(404, "no encontrado");
}

// --- proving service --------------------------------------------------------------------------

// norte's proving service is down 3 minutes out of every 12, starting at minute 6.
bool en_corte(const Vecinos& v, double t) { return v.zk_con_cortes && std::fmod(t, 720.0) >= 360.0 && std::fmod(t, 720.0) < 540.0; }

Tarea<Respuesta> zk(Red& red, Vecinos& v, Peticion p) {
  if (p.objetivo != "/health") co_return error(404, "no encontrado");
  // The state is worked out again on each request, so a change is announced at the first /health
  // call after it, not when the window opens.
  const bool caido = en_corte(v, red.segundos());
  if (caido != v.zk_caido) {
    v.zk_caido = caido;
    anunciar(std::string("[zk ") + v.nodo->nombre + "] " +
             (caido ? "fuera de servicio: /health responde 503 durante 3 min" : "de vuelta: /health responde 200"));
  }
  // During the outage the reply comes at once; only healthy replies wait between zk_ms_min and
  // zk_ms_max milliseconds.
  if (caido) co_return Respuesta{503, R"({"estado":"mantenimiento"})"};
  co_await dormir(std::chrono::milliseconds(static_cast<int>(red.uniforme(v.zk_ms_min, v.zk_ms_max))));
  co_return Respuesta{200, R"({"circuitos":["halo2","nova"],"estado":"operativo"})"};
}

// --- chat-completions -------------------------------------------------------------------------

Respuesta modelo(Red& red, const Vecinos& v, const Peticion& p) {
  if (p.metodo != "POST" || p.objetivo != "/v1/chat/completions") return error(404, "no encontrado");
  const auto pet = json::parse(p.cuerpo, nullptr, false);
  std::string observacion;
  // Only the last message's string content is read; otherwise observacion stays empty, elegir
  // cannot match it, and the reply is 400.
  if (pet.is_object() && pet.contains("messages") && pet["messages"].is_array() && !pet["messages"].empty()) {
    const auto& ultimo = pet["messages"].back();
    if (ultimo.is_object() && ultimo.contains("content") && ultimo["content"].is_string())
      observacion = ultimo["content"].get<std::string>();
  }
  const auto eleccion = elegir(observacion);
  if (!eleccion) return error(400, "sin observacion");
  anunciar(std::string("[modelo ") + v.nodo->nombre + "] consultado con resonancia baja: " + eleccion->first + " (" +
           eleccion->second + ")");
  // Models tend to wrap the object in prose; the operator takes the braces.
  const std::string contenido =
      "Evaluado el estado: " + json{{"herramienta", eleccion->first}, {"razon", eleccion->second}}.dump();
  const json res = {
      {"id", "chatcmpl-" + red.hex_azar(8)},
      {"object", "chat.completion"},
      {"created", static_cast<std::int64_t>(std::time(nullptr))},
      {"model", pet.value("model", std::string(kModelo))},
      {"choices", json::array({{{"index", 0},
                                {"message", {{"role", "assistant"}, {"content", contenido}}},
                                {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 96}, {"completion_tokens", 24}, {"total_tokens", 120}}},
  };
  return {200, res.dump()};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> elegir(const std::string& observacion) {
  static const std::regex forma(
      R"(amenazas: (\d+) IPs, (\d+) barridos, (\d+) sondeos, (\d+) eventos \| swarm: (\d+) vivos, (\d+) mudos \| )"
      R"(resonancia: score=([0-9.]+), desfase=(\S+)s, mempool=(\S+), zk_up=(\S+))");
  std::smatch m;
  // regex_search lets the line carry other text before or after the pattern.
  if (!std::regex_search(observacion, m, forma)) return std::nullopt;
  const auto barridos = std::stoull(m[2]);
  const std::string mempool = m[9], zk_up = m[10];
  // The rules are tried in order: zk_up "0", then a mempool of 4000 or more, then any sweeps, else
  // revisar_flujo. With zk_up=1, mempool=4200 and 3 barridos the result is escalar_nodos.
  if (zk_up == "0") return std::pair{std::string("reiniciar_servicio"), std::string("el servicio ZK no responde a /health")};
  // A mempool that is not all digits, such as 4200.5, skips the congestion rule instead of
  // throwing from stoull.
  if (mempool.find_first_not_of("0123456789") == std::string::npos && !mempool.empty() && std::stoull(mempool) >= 4000)
    return std::pair{std::string("escalar_nodos"), "mempool congestionado: " + mempool + " transacciones"};
  if (barridos > 0)
    return std::pair{std::string("bloquear_barridos"), std::to_string(barridos) + " IPs barriendo puertos con resonancia baja"};
  return std::pair{std::string("revisar_flujo"), std::string("resonancia baja sin causa visible")};
}

void arrancar(Red& red) {
  // The handlers capture raw pointers, so Red and its vecinos array must stay alive and in place
  // while the loop runs.
  Red* rp = &red;
  for (auto& v : red.vecinos) {
    Vecinos* vp = &v;
    servir(red.ioc, v.nodo->motor, sincrono([rp, vp](const Peticion& p) { return motor(*rp, *vp, p); }));
    // zk takes the request by value and it is moved in, because the coroutine suspends while it
    // sleeps and a reference could outlive the caller's request.
    servir(red.ioc, v.nodo->zk, [rp, vp](Peticion p) { return zk(*rp, *vp, std::move(p)); });
    servir(red.ioc, v.nodo->modelo, sincrono([rp, vp](const Peticion& p) { return modelo(*rp, *vp, p); }));
  }
}

}  // namespace demo::vecinos
