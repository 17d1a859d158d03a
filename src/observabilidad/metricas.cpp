/*
 * Renders a Prometheus text exposition of 17 metrics gathered from four sources. prefijos builds
 * each metric's HELP, TYPE and name text once. exponer then appends each prefix followed by its
 * value and a newline, taking the first 8 values as unsigned integers and the last 9 as doubles,
 * in kMetricas order. metrics awaits the four sources one after another to fill a Lectura and
 * returns the text as the /metrics body.
 */
#include "observabilidad/metricas.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace metricas {

using marco::Respuesta;
using marco::Tarea;

namespace {

// Name, Prometheus type and help text of one metric. The views point at string literals, so they
// stay valid for the whole program.
struct Definicion {
  std::string_view nombre;
  std::string_view tipo;
  std::string_view ayuda;
};

// In output order.
constexpr Definicion kMetricas[17] = {
    {"velmora_amenazas_ips", "gauge", "Numero de IPs distintas vistas por el sensor XDP"},
    {"velmora_amenazas_eventos_total", "counter", "Eventos XDP recibidos"},
    {"velmora_amenazas_sondeos_total", "counter", "Sondeos agregados de todas las IPs"},
    {"velmora_amenazas_barridos", "gauge", "IPs clasificadas como barrido de puertos"},
    {"velmora_workers_vivos", "gauge", "Workers que reportaron dentro de su intervalo"},
    {"velmora_workers_mudos", "gauge", "Workers sin reportar en 3x su intervalo"},
    {"velmora_htlc_abiertos", "gauge", "Swaps atomicos propuestos sin tomar"},
    {"velmora_htlc_total", "counter", "Swaps registrados en total"},
    {"resonance_mempool_size", "gauge", "Transacciones en el mempool"},
    {"resonance_fee_rate", "gauge", "Tarifa estimada"},
    {"resonance_zk_verify_latency_ms", "gauge", "Latencia medida del ZK"},
    {"resonance_talvek_health_score", "gauge", "Salud de VivazaDevizo 0-1"},
    {"resonance_flujo_eventos_min", "gauge", "Eventos por minuto (ritmo real)"},
    {"resonance_desfase_s", "gauge", "Segundos desde el ultimo evento"},
    {"resonance_fuentes_vivas", "gauge", "Fuentes que respondieron"},
    {"resonance_score", "gauge", "Indice agregado de resonancia 0-1"},
    {"resonance_scrape_ok", "gauge", "1 si el ciclo de medicion funciono"},
};

// Each metric's HELP and TYPE lines and its name, up to the value: written once.
const std::array<std::string, 17>& prefijos() {
  // Built on the first call under the language's thread-safe static initialisation, then reused by
  // every scrape.
  static const std::array<std::string, 17> p = [] {
    std::array<std::string, 17> p;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const Definicion& d = kMetricas[i];
      p[i].append("# HELP ").append(d.nombre).append(" ").append(d.ayuda);
      p[i].append("\n# TYPE ").append(d.nombre).append(" ").append(d.tipo);
      p[i].append("\n").append(d.nombre).append(" ");
    }
    return p;
  }();
  return p;
}

// Writes the shortest positional text of `v` at `buf` (at least kLargoNumero bytes); gives its end.
constexpr std::size_t kLargoNumero = 400;

// Whole doubles below 1e15 take the integer path, so 9999.0 prints '9999', while 0.5 prints '0.5'.
// -0.0 skips the integer path and keeps its sign as '-0'.
char* escribir_real(char* buf, double v) {
  // NaN, inf and -inf are the spellings the Prometheus text format accepts for these values.
  if (std::isnan(v)) return std::copy_n("NaN", 3, buf);
  if (std::isinf(v)) return v > 0 ? std::copy_n("inf", 3, buf) : std::copy_n("-inf", 4, buf);
  // Most values are whole and small (counts, flags, 9999): written as the integer they are.
  if (v == std::trunc(v) && std::fabs(v) < 1e15 && !(v == 0 && std::signbit(v)))
    return std::to_chars(buf, buf + kLargoNumero, static_cast<std::int64_t>(v)).ptr;
  // Fixed form without a precision is the shortest that round-trips; the longest double in it
  // (the smallest subnormal) takes 327 characters with its sign.
  return std::to_chars(buf, buf + kLargoNumero, v, std::chars_format::fixed).ptr;
}

}  // namespace

std::string numero(double v) {
  char buf[kLargoNumero];
  return std::string(buf, escribir_real(buf, v));
}

std::string exponer(const Lectura& l) {
  const auto& p = prefijos();
  // This order must match the first eight entries of kMetricas; the reals below fill entries 8 to
  // 16 in the same way.
  const std::uint64_t enteros[8] = {l.amenazas.ips, l.amenazas.eventos, l.amenazas.sondeos, l.amenazas.barridos,
                                    l.swarm.vivos,  l.swarm.mudos,      l.htlc.abiertos,    l.htlc.total};
  const auto& r = l.resonancia;
  const double reales[9] = {r.mempool_size,      r.fee_rate,  r.zk_latencia_ms, r.talvek_health, r.flujo_eventos_min,
                            r.desfase_s,         r.fuentes_vivas, r.score,      r.scrape_ok};
  std::string out;
  out.reserve(2560);  // the body is about 2,200 bytes
  // The one byte beyond kLargoNumero leaves room for the newline after the longest number.
  char buf[kLargoNumero + 1];
  for (std::size_t i = 0; i < 17; ++i) {
    out += p[i];
    // A uint64 takes at most 20 digits, well within buf.
    char* fin = i < 8 ? std::to_chars(buf, buf + kLargoNumero, enteros[i]).ptr : escribir_real(buf, reales[i - 8]);
    *fin++ = '\n';
    out.append(buf, fin);
  }
  return out;
}

// Each source is awaited in turn, so a slow source delays the ones after it, and the four readings
// come from slightly different moments.
Tarea<Respuesta> metrics(const FuentesMetricas& f) {
  Lectura l;
  l.amenazas = co_await f.amenazas->resumen();
  l.swarm = co_await f.swarm->resumen();
  l.htlc = co_await f.htlc->contar();
  l.resonancia = co_await f.resonancia->ultima();
  Respuesta r;
  r.tipo = marco::kTipoTexto;
  r.cuerpo = exponer(l);
  co_return r;
}

// The lambda's copy of f keeps the sources alive for as long as the route exists.
marco::Router router(std::shared_ptr<const FuentesMetricas> f) {
  marco::Router rt;
  rt.get("/metrics", [f](marco::Contexto&) { return metrics(*f); });
  return rt;
}

}  // namespace metricas
