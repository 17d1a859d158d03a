#include "amenazas/malla.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "marco/json.hpp"
#include "marco/tiempo.hpp"

namespace malla {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;

namespace {

constexpr std::size_t kDetalleMaximo = 10;

// Probe counts come from peers as any u64: sums stop at the largest value instead of wrapping.
std::uint64_t sumar(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A non-negative integer written without a decimal point or exponent, else 0.
std::uint64_t cuenta(const json& cuerpo, const char* clave) {
  auto it = cuerpo.find(clave);
  if (it == cuerpo.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

}  // namespace

void anotar_origenes(Origenes& o, const std::string& nodo, const std::vector<std::string>& ips) {
  for (const auto& ip : ips) {
    auto& lista = o.nodos[ip];
    if (std::find(lista.begin(), lista.end(), nodo) != lista.end()) continue;
    lista.push_back(nodo);
    if (lista.size() == 2) ++o.coordinados;
  }
}

void anotar_pulso(Pulsos& pulsos, Pulso p, std::int64_t ahora) {
  pulsos.push_back(std::move(p));
  const std::int64_t limite = ahora - 86400;
  std::erase_if(pulsos, [limite](const Pulso& x) { return x.ts <= limite; });
}

Tarea<void> Malla::registrar(Pulso p, std::vector<std::string> ips, std::int64_t ahora) {
  {
    auto o = co_await origenes.bloquear();
    anotar_origenes(*o, p.nodo, ips);
  }
  auto l = co_await pulsos.bloquear();
  anotar_pulso(*l, std::move(p), ahora);
}

Tendencia medir_tendencia(const Pulsos& pulsos, std::int64_t ahora) {
  Tendencia t;
  for (const auto& p : pulsos) {
    if (p.ts > ahora - 3600) t.ultima_hora = sumar(t.ultima_hora, p.sondeos);
    else if (p.ts > ahora - 7200) t.hora_previa = sumar(t.hora_previa, p.sondeos);
  }
  if (t.hora_previa != 0) {
    const double s1 = static_cast<double>(t.ultima_hora), s0 = static_cast<double>(t.hora_previa);
    t.pct = std::round((s1 - s0) / s0 * 100.0) + 0.0;  // + 0.0: a small fall reads 0.0, not -0.0
  }
  return t;
}

std::string_view estado_clima(const Tendencia& t) {
  if (t.pct > 50) return "presion en aumento";
  if (t.pct < -50) return "presion bajando";
  if (t.ultima_hora == 0) return "sin actividad reciente";
  return "actividad estable";
}

json armar_clima(const Tendencia& t, const Origenes& o, const Pulsos& pulsos) {
  json detalle = json::array();
  if (o.coordinados > 0) {
    for (const auto& [ip, nodos] : o.nodos) {
      if (nodos.size() < 2) continue;
      detalle.push_back({{"ip", ip}, {"nodos", nodos}, {"nodos_golpeados", nodos.size()}});
      if (detalle.size() == kDetalleMaximo) break;
    }
  }
  std::unordered_map<std::string_view, std::uint64_t> por_nodo;
  for (const auto& p : pulsos) {
    auto& s = por_nodo[p.nodo];
    s = sumar(s, p.sondeos);
  }
  json mas_golpeado = nullptr;
  const std::pair<const std::string_view, std::uint64_t>* max = nullptr;
  for (const auto& par : por_nodo)
    if (!max || par.second > max->second) max = &par;
  if (max) mas_golpeado = json{{"nodo", std::string(max->first)}, {"sondeos", max->second}};
  return json{
      {"detalle_coordinados", std::move(detalle)},
      {"estado", estado_clima(t)},
      {"interpretacion",
       {{"coordinado", "una IP que golpea varios nodos revela una campaña, no un escaneo casual"},
        {"tendencia", "se compara la ultima hora con la anterior; un pico aislado no es clima, tres horas de subida si"}}},
      {"nodo_mas_golpeado", std::move(mas_golpeado)},
      {"nodos_en_la_malla", por_nodo.size()},
      {"origenes_coordinados", o.coordinados},
      {"origenes_totales", o.nodos.size()},
      {"por_que_vale",
       "un nodo solo ve lo que le pegan a el; la malla distingue un ataque dirigido de una campaña contra toda la red"},
      {"producto", "Clima de ataques — malla VelmoraChain"},
      {"sondeos_hora_previa", t.hora_previa},
      {"sondeos_ultima_hora", t.ultima_hora},
      {"tendencia_pct", t.pct},
  };
}

LecturaPulso leer_pulso(const json& cuerpo) {
  LecturaPulso l;
  l.pulso.nodo = "desconocido";
  if (!cuerpo.is_object()) return l;
  if (auto it = cuerpo.find("nodo"); it != cuerpo.end() && it->is_string()) l.pulso.nodo = it->get<std::string>();
  if (auto it = cuerpo.find("ips"); it != cuerpo.end() && it->is_array()) {
    for (const auto& v : *it)
      if (v.is_string()) l.ips.push_back(v.get<std::string>());
  }
  l.pulso.sondeos = cuenta(cuerpo, "sondeos");
  l.pulso.barridos = cuenta(cuerpo, "barridos");
  l.pulso.ips = l.ips.size();
  return l;
}

Tarea<Respuesta> pulso(Malla& m, const marco::json::Documento& cuerpo) {
  LecturaPulso l = leer_pulso(cuerpo.valor);
  const std::int64_t ahora = marco::ahora_unix();
  l.pulso.ts = ahora;
  std::string nodo = l.pulso.nodo;
  co_await m.registrar(std::move(l.pulso), std::move(l.ips), ahora);
  co_return marco::responder_json(json{{"nodo", std::move(nodo)}, {"ok", true}});
}

Tarea<Respuesta> clima(Malla& m) {
  const std::int64_t ahora = marco::ahora_unix();
  Tendencia t;
  {
    auto p = co_await m.pulsos.bloquear();
    t = medir_tendencia(*p, ahora);
  }
  auto o = co_await m.origenes.bloquear();
  auto p = co_await m.pulsos.bloquear();
  co_return marco::responder_json(armar_clima(t, *o, *p));
}

marco::Router router(std::shared_ptr<Malla> m) {
  marco::Router r;
  r.get("/malla/clima", [m](marco::Contexto&) { return clima(*m); });
  r.post_json("/malla/pulso", [m](marco::Contexto& c) { return pulso(*m, *c.documento); });
  return r;
}

}  // namespace malla
