/*
 * Runs the operator's decision cycle and its HTTP view. bucle wakes every 60 s and calls ciclo,
 * which reads an Observado through the Lector, formats it with observacion and lets decidir apply
 * the fixed rules. Only when decidir flags the grey zone does completar_con_modelo fill the
 * decision from the model. ejecutada then marks whether the chosen tool is autonomous, and anotar
 * appends the decision to the bounded history that estado and the decisions route read back.
 */
#include "operador/mirel.hpp"

#include <cmath>
#include <cstdio>

#include "marco/json.hpp"
#include "operador/mirel_producto.hpp"
#include "operador/modelo.hpp"

namespace mirel {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;

std::vector<Herramienta> herramientas() {
  // Only alertar_workers_caidos and revisar_flujo are autonomous; the other four stay false and so
  // are never marked as executed.
  return {
      {"alertar_workers_caidos", "Avisa de workers que no reportan", {{"cantidad", "number"}}, true},
      {"bloquear_barridos", "Bloquea IPs que hacen barrido de puertos", {{"barridos", "number"}}, false},
      {"revisar_flujo", "Diagnostica por que el flujo de eventos se detuvo", {{"desfase_s", "number"}}, true},
      {"reiniciar_servicio", "Reinicia un servicio degradado", {{"servicio", "string"}}, false},
      {"pagar_vps", "Paga infraestructura desde el treasury", {{"monto", "number"}, {"proveedor", "string"}}, false},
      {"escalar_nodos", "Añade o quita nodos segun demanda", {{"delta", "number"}}, false},
  };
}

Mirel::Mirel(std::string e, std::string m, Lector l)
    : endpoint(std::move(e)), modelo(std::move(m)), herramientas(mirel::herramientas()), leer(std::move(l)) {}

Tarea<std::vector<Decision>> Mirel::historial() {
  auto h = co_await historial_.bloquear();
  co_return std::vector<Decision>(h->begin(), h->end());
}

Tarea<void> Mirel::anotar(Decision d) {
  auto h = co_await historial_.bloquear();
  h->push_back(std::move(d));
  while (h->size() > kHistorial) h->pop_front();
}

namespace {

// A float with `decimales` digits, "inf"/"-inf" and "NaN" for non-finite values.
std::string real(double v, int decimales) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // A %f of the largest double needs over 300 digits even with no decimals, so the buffer covers
  // any finite value.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimales, v);
  return buf;
}

}  // namespace

std::string observacion(const Observado& o) {
  return "amenazas: " + std::to_string(o.ips) + " IPs, " + std::to_string(o.barridos) + " barridos, " +
         std::to_string(o.sondeos) + " sondeos, " + std::to_string(o.eventos) + " eventos | swarm: " +
         std::to_string(o.vivos) + " vivos, " + std::to_string(o.mudos) + " mudos | resonancia: score=" +
         real(o.score, 2) + ", desfase=" + real(o.desfase_s, 0) + "s, mempool=" + real(o.mempool_size, 0) +
         ", zk_up=" + real(o.zk_up, 0);
}

bool ejecutada(const std::vector<Herramienta>& lista, const std::optional<std::string>& herramienta) {
  // No tool, or a name the model invented, is never marked as executed.
  if (!herramienta) return false;
  for (const auto& h : lista)
    if (h.nombre == *herramienta) return h.autonoma;
  return false;
}

Veredicto decidir(const Observado& o, std::string texto) {
  Veredicto v;
  Decision& d = v.decision;
  d.observacion = std::move(texto);
  // The rules are checked in priority order and the first match wins: silent workers, then three
  // or more port sweeps, then a lag over 600 s. A score below 0.5 with none of these only asks for
  // the model. For example, mudos 0, barridos 2, desfase 0 and score 0.4 consult it, while score
  // 0.6 records no tool.
  if (o.mudos > 0) {
    d.herramienta = "alertar_workers_caidos";
    d.argumentos = {{"cantidad", o.mudos}};
    d.razon = std::to_string(o.mudos) + " worker(s) sin reportar en 3x su intervalo";
  } else if (o.barridos >= 3) {
    d.herramienta = "bloquear_barridos";
    d.argumentos = {{"barridos", o.barridos}};
    d.razon = std::to_string(o.barridos) + " IPs haciendo barrido de puertos";
  } else if (o.desfase_s > 600.0) {  // false for NaN
    d.herramienta = "revisar_flujo";
    d.argumentos = {{"desfase_s", o.desfase_s}};  // written as null when infinite
    d.razon = "el flujo de eventos lleva mas de 10 min parado";
  } else if (o.score < 0.5) {  // false for NaN
    v.consultar_modelo = true;
  } else {
    d.razon = "todo dentro de parametros";
  }
  return v;
}

void completar_con_modelo(Decision& d, const std::optional<std::pair<std::string, std::string>>& respuesta) {
  // The arguments are reset because the model's answer carries only a tool name and a reason.
  d.argumentos = json::object();
  if (respuesta) {
    d.herramienta = respuesta->first;  // recorded even when it is not a known tool
    d.razon = respuesta->second;
  } else {
    d.herramienta.reset();
    d.razon = "resonancia baja; modelo no disponible";
  }
}

Tarea<Decision> ciclo(Mirel& m, const Consulta& consultar, marco::Reloj& reloj) {
  const Observado o = co_await m.leer();
  Veredicto v = decidir(o, observacion(o));
  // The model is awaited only in the grey zone, so the evident cases never wait on it.
  if (v.consultar_modelo) completar_con_modelo(v.decision, co_await consultar(v.decision.observacion));
  v.decision.ejecutada = ejecutada(m.herramientas, v.decision.herramienta);
  v.decision.momento = reloj.ahora();  // when decided, after a consultation that may take 20 s
  // Copied before the move into the history, so the caller gets the decision exactly as it was
  // recorded.
  Decision copia = v.decision;
  co_await m.anotar(std::move(v.decision));
  co_return copia;
}

namespace {

Tarea<std::optional<std::pair<std::string, std::string>>> preguntar(const Mirel* m, std::string observacion) {
  return consultar_modelo(m->endpoint, m->modelo, m->herramientas, std::move(observacion));
}

}  // namespace

Tarea<void> bucle(std::shared_ptr<Mirel> m, std::shared_ptr<marco::Reloj> reloj) {
  // The raw pointer stays valid because this coroutine keeps m alive for as long as consultar
  // exists.
  const Consulta consultar = [p = m.get()](const std::string& o) { return preguntar(p, o); };
  for (;;) {
    co_await reloj->dormir(std::chrono::seconds(60));
    co_await ciclo(*m, consultar, *reloj);
  }
}

json decision_json(const Decision& d) {
  return json{{"argumentos", d.argumentos},
              {"ejecutada", d.ejecutada},
              {"herramienta", d.herramienta ? json(*d.herramienta) : json(nullptr)},
              {"momento", d.momento},
              {"observacion", d.observacion},
              {"razon", d.razon}};
}

Tarea<Respuesta> estado(Mirel& m) {
  const auto historial = co_await m.historial();
  json herramientas = json::array();
  for (const auto& h : m.herramientas)
    herramientas.push_back(
        {{"autonoma", h.autonoma}, {"descripcion", h.descripcion}, {"esquema", h.esquema}, {"nombre", h.nombre}});
  json ultimas = json::array();
  // Walks the copied history from newest to oldest and stops at five entries.
  for (auto it = historial.rbegin(); it != historial.rend() && ultimas.size() < 5; ++it)
    ultimas.push_back(decision_json(*it));
  co_return marco::responder_json(json{
      {"decisiones_registradas", historial.size()},
      {"endpoint", m.endpoint},
      {"herramientas", std::move(herramientas)},
      {"modelo", m.modelo},
      {"operadora", "Mirel"},
      {"principio",
       "las reglas deterministas deciden lo evidente; el modelo solo la zona gris. Nada que mueva dinero o toque "
       "produccion se ejecuta sin autorizacion."},
      {"ultimas", std::move(ultimas)},
  });
}

marco::Router router(std::shared_ptr<Mirel> m) {
  marco::Router r;
  r.get("/mirel", [m](marco::Contexto&) { return estado(*m); });
  r.get("/mirel/decisiones", [m](marco::Contexto&) { return mirel_producto::decisiones(*m); });
  return r;
}

}  // namespace mirel
