#include "observabilidad/metricas.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace metricas {

using marco::Respuesta;
using marco::Tarea;

namespace {

void metrica(std::string& out, std::string_view nombre, std::string_view tipo, std::string_view ayuda,
             std::string_view valor) {
  out += "# HELP ";
  out += nombre;
  out += ' ';
  out += ayuda;
  out += "\n# TYPE ";
  out += nombre;
  out += ' ';
  out += tipo;
  out += '\n';
  out += nombre;
  out += ' ';
  out += valor;
  out += '\n';
}

std::string entero(std::uint64_t n) {
  char buf[24];
  auto [fin, ec] = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, fin);
}

}  // namespace

std::string numero(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed form without a precision is the shortest that round-trips; the longest double in it
  // (the smallest subnormal) takes 327 characters with its sign.
  char buf[400];
  auto [fin, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fin);
}

std::string exponer(const Lectura& l) {
  std::string out;
  out.reserve(2048);
  const auto& a = l.amenazas;
  metrica(out, "velmora_amenazas_ips", "gauge", "Numero de IPs distintas vistas por el sensor XDP", entero(a.ips));
  metrica(out, "velmora_amenazas_eventos_total", "counter", "Eventos XDP recibidos", entero(a.eventos));
  metrica(out, "velmora_amenazas_sondeos_total", "counter", "Sondeos agregados de todas las IPs", entero(a.sondeos));
  metrica(out, "velmora_amenazas_barridos", "gauge", "IPs clasificadas como barrido de puertos", entero(a.barridos));
  metrica(out, "velmora_workers_vivos", "gauge", "Workers que reportaron dentro de su intervalo", entero(l.swarm.vivos));
  metrica(out, "velmora_workers_mudos", "gauge", "Workers sin reportar en 3x su intervalo", entero(l.swarm.mudos));
  metrica(out, "velmora_htlc_abiertos", "gauge", "Swaps atomicos propuestos sin tomar", entero(l.htlc.abiertos));
  metrica(out, "velmora_htlc_total", "counter", "Swaps registrados en total", entero(l.htlc.total));
  const auto& r = l.resonancia;
  metrica(out, "resonance_mempool_size", "gauge", "Transacciones en el mempool", numero(r.mempool_size));
  metrica(out, "resonance_fee_rate", "gauge", "Tarifa estimada", numero(r.fee_rate));
  metrica(out, "resonance_zk_verify_latency_ms", "gauge", "Latencia medida del ZK", numero(r.zk_latencia_ms));
  metrica(out, "resonance_talvek_health_score", "gauge", "Salud de VivazaDevizo 0-1", numero(r.talvek_health));
  metrica(out, "resonance_flujo_eventos_min", "gauge", "Eventos por minuto (ritmo real)", numero(r.flujo_eventos_min));
  metrica(out, "resonance_desfase_s", "gauge", "Segundos desde el ultimo evento", numero(r.desfase_s));
  metrica(out, "resonance_fuentes_vivas", "gauge", "Fuentes que respondieron", numero(r.fuentes_vivas));
  metrica(out, "resonance_score", "gauge", "Indice agregado de resonancia 0-1", numero(r.score));
  metrica(out, "resonance_scrape_ok", "gauge", "1 si el ciclo de medicion funciono", numero(r.scrape_ok));
  return out;
}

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

marco::Router router(std::shared_ptr<const FuentesMetricas> f) {
  marco::Router rt;
  rt.get("/metrics", [f](marco::Contexto&) { return metrics(*f); });
  return rt;
}

}  // namespace metricas
