/*
 * Measures and serves the resonance snapshot. medir awaits the node's mempool and fee calls, the
 * proving service's health check and the threat registry summary one after another, and folds them
 * into Lecturas through leer_mempool and leer_tarifa. componer then turns the Lecturas into an
 * Instantanea scored by puntuar. bucle publishes each snapshot into the Resonancia under its mutex
 * and sleeps, while servir reads a copy through ultima and writes it with texto. No lock is held
 * while an outside call is pending.
 */
#include "observabilidad/resonancia.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "amenazas/amenazas.hpp"
#include "marco/cliente.hpp"
#include "marco/json.hpp"
#include "marco/rpc.hpp"

namespace resonancia {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;

namespace {

// A missing key or a non-numeric value, including null, reads as 0.0 instead of failing the pass.
double numero_o_cero(const json& objeto, const char* clave) {
  auto it = objeto.find(clave);
  return it != objeto.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Milliseconds the proving service took to answer its health check with a 2xx status.
Tarea<std::optional<double>> sondear_zk(const std::string& zk_url) {
  marco::cliente::Solicitud s;
  s.url = zk_url + "/health";
  s.limite = kLimite;
  // The clock starts before the request, so the latency includes connecting and waiting, up to
  // kLimite.
  const auto inicio = std::chrono::steady_clock::now();
  auto r = co_await marco::cliente::pedir(std::move(s));
  if (!r.ok() || r->estado < 200 || r->estado > 299) co_return std::nullopt;
  co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inicio).count();
}

}  // namespace

Resonancia::Resonancia(std::string rpc, std::string zk) : url_rpc(std::move(rpc)), zk_url(std::move(zk)) {}

Tarea<Instantanea> Resonancia::ultima() {
  Instantanea copia;
  {
    std::lock_guard g(m_);
    // The snapshot is copied under the lock, which is released before co_return, so the mutex is
    // never held across a suspension.
    copia = instantanea_;
  }
  co_return copia;
}

void Resonancia::publicar(const Instantanea& nueva) {
  std::lock_guard g(m_);
  instantanea_ = nueva;
}

Tarea<std::optional<json>> Resonancia::rpc(std::string metodo) const {
  json params = metodo == "estimatesmartfee" ? json::array({6}) : json::array();
  co_return co_await marco::rpc::llamar(url_rpc, "res", std::move(metodo), std::move(params), kLimite);
}

void leer_mempool(const json* resultado, Lecturas& l) {
  if (!resultado) return;
  // Any result, JSON null included, counts as the node answering; only a non-object leaves size
  // and bytes at zero.
  l.mempool_respondio = true;
  if (!resultado->is_object()) return;
  l.mempool_size = numero_o_cero(*resultado, "size");
  l.mempool_bytes = numero_o_cero(*resultado, "bytes");
}

void leer_tarifa(const json* resultado, Lecturas& l) {
  if (resultado && resultado->is_object()) l.fee_rate = numero_o_cero(*resultado, "feerate");
}

double flujo_por_minuto(std::uint64_t eventos, std::int64_t ahora) {
  // The double modulo keeps the second-of-day in [0, 86400) for negative times too. For example,
  // ahora 90061 gives 3661 s, which is 61.02 min, so 122 events yield about 2.0 per minute; at
  // 00:00:30 the minutes floor at 1.
  const std::int64_t del_dia = ((ahora % 86400) + 86400) % 86400;
  const double minutos = static_cast<double>(del_dia) / 60.0;
  return static_cast<double>(eventos) / std::fmax(1.0, minutos);
}

double puntuar(double mempool_size, double zk_latencia_ms, double zk_up, double talvek_health) {
  const double a = std::fmin(mempool_size / 5000.0, 1.0);
  // A down proving service counts as the worst latency and so adds nothing. For example, mempool
  // 2500 (a 0.5), latency 200 ms (b 0.2) and health 1 give 0.3 + 0.24 + 0.2 = 0.74; with zk_up 0
  // the same inputs give 0.5.
  const double latencia = zk_up > 0.0 ? zk_latencia_ms : 1000.0;
  const double b = std::fmin(latencia / 1000.0, 1.0);
  const double bruto = 0.3 * talvek_health + (0.3 * (1.0 - b) + 0.4 * (1.0 - a));
  return std::fmin(1.0, std::fmax(0.0, bruto));
}

Instantanea componer(const Lecturas& l, std::int64_t ahora) {
  Instantanea i;
  double vivas = 0.0;
  i.mempool_size = l.mempool_size;
  i.mempool_bytes = l.mempool_bytes;
  if (l.mempool_respondio) vivas += 1.0;
  i.fee_rate = l.fee_rate;
  if (l.zk_latencia_ms) {
    i.zk_latencia_ms = *l.zk_latencia_ms;
    i.zk_up = 1.0;
    vivas += 1.0;
  }
  if (l.eventos > 0) {
    i.talvek_up = 1.0;
    i.talvek_health = 1.0;
    vivas += 1.0;
  }
  i.flujo_eventos_min = flujo_por_minuto(l.eventos, ahora);
  // A registry with no probes marks the feed as 9999 s behind, which is above the operator's 600 s
  // rule; otherwise the lag is 0.
  i.desfase_s = l.sondeos == 0 ? 9999.0 : 0.0;
  i.fuentes_vivas = vivas;
  i.score = puntuar(i.mempool_size, i.zk_latencia_ms, i.zk_up, i.talvek_health);
  // scrape_ok follows only the node's mempool call, not the other sources.
  i.scrape_ok = l.mempool_respondio ? 1.0 : 0.0;
  return i;
}

std::string texto(const Instantanea& i) {
  nlohmann::ordered_json o;
  o["mempool_size"] = i.mempool_size;
  o["mempool_bytes"] = i.mempool_bytes;
  o["fee_rate"] = i.fee_rate;
  o["zk_latencia_ms"] = i.zk_latencia_ms;
  o["zk_up"] = i.zk_up;
  o["talvek_up"] = i.talvek_up;
  o["talvek_health"] = i.talvek_health;
  o["flujo_eventos_min"] = i.flujo_eventos_min;
  o["desfase_s"] = i.desfase_s;
  o["fuentes_vivas"] = i.fuentes_vivas;
  o["score"] = i.score;
  o["scrape_ok"] = i.scrape_ok;
  return marco::json::escribir(o);
}

Tarea<Instantanea> medir(const Resonancia& r, amenazas::RegistroAmenazas& registro, marco::Reloj& reloj) {
  Lecturas l;
  const auto mempool = co_await r.rpc("getmempoolinfo");
  // A missing result becomes nullptr, which tells leer_mempool that the node did not answer.
  leer_mempool(mempool ? &*mempool : nullptr, l);
  const auto tarifa = co_await r.rpc("estimatesmartfee");
  leer_tarifa(tarifa ? &*tarifa : nullptr, l);
  l.zk_latencia_ms = co_await sondear_zk(r.zk_url);
  const amenazas::Resumen resumen = co_await registro.resumen();
  l.eventos = resumen.eventos;
  l.sondeos = resumen.sondeos;
  co_return componer(l, reloj.ahora());
}

Tarea<void> bucle(std::shared_ptr<Resonancia> r, std::shared_ptr<amenazas::RegistroAmenazas> registro,
                  std::shared_ptr<marco::Reloj> reloj, std::chrono::steady_clock::duration intervalo) {
  for (;;) {
    r->publicar(co_await medir(*r, *registro, *reloj));
    co_await reloj->dormir(intervalo);
  }
}

Tarea<Respuesta> servir(Resonancia& r) { co_return marco::responder_texto_json(texto(co_await r.ultima())); }

marco::Router router(std::shared_ptr<Resonancia> r) {
  marco::Router rt;
  rt.get("/resonancia", [r](marco::Contexto&) { return servir(*r); });
  return rt;
}

}  // namespace resonancia
