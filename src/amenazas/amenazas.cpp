#include "amenazas/amenazas.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "marco/json.hpp"

namespace amenazas {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;

namespace {

marco::json::Error leer_evento(const json& v, const marco::json::Documento& doc, EventoXdp& e) {
  marco::json::LectorRegistro l(v, doc, "struct EventoXdp",
                                {"ts", "src_ip", "dst_port", "proto", "tcp_flags", "pkt_size", "ttl", "iface", "hmac"});
  l.campo(0, e.ts).campo(1, e.src_ip).campo(2, e.dst_port).campo(3, e.proto).campo(4, e.tcp_flags);
  l.campo(5, e.pkt_size).campo(6, e.ttl).campo(7, e.iface).campo(8, e.hmac, /*opcional=*/true);
  return l.fin();
}

template <class T>
void anadir_si_falta(std::vector<T>& lista, T valor) {
  if (std::find(lista.begin(), lista.end(), valor) == lista.end()) lista.push_back(valor);
}

}  // namespace

std::optional<std::vector<EventoXdp>> leer_lote(const json& valor, const marco::json::Documento& doc) {
  std::vector<EventoXdp> lote;
  if (valor.is_array()) {
    lote.resize(valor.size());
    for (std::size_t i = 0; i < valor.size(); ++i)
      if (leer_evento(valor[i], doc, lote[i])) return std::nullopt;  // all or nothing
  } else {
    lote.emplace_back();
    if (leer_evento(valor, doc, lote.back())) return std::nullopt;
  }
  if (lote.empty()) return std::nullopt;
  return lote;
}

void plegar(Perfiles& perfiles, const EventoXdp& e) {
  auto [it, nuevo] = perfiles.try_emplace(e.src_ip);
  PerfilAmenaza& p = it->second;
  if (nuevo) {
    p.ip = e.src_ip;
    p.primer_visto = e.ts;
  }
  p.ultimo_visto = e.ts;
  ++p.sondeos;
  p.ttl = e.ttl;
  anadir_si_falta(p.puertos, e.dst_port);
  anadir_si_falta(p.flags_tcp, e.tcp_flags);
}

std::string_view clasificar(const PerfilAmenaza& p) {
  if (p.puertos.size() >= 4) return "barrido de puertos";
  if (p.sondeos >= 20) return "sondeo insistente";
  return "sondeo aislado";
}

std::string_view so_probable(std::uint8_t ttl) {
  if (ttl <= 64) return "linux/unix";
  if (ttl <= 128) return "windows";
  return "desconocido";
}

Resumen resumir(const Perfiles& perfiles, std::uint64_t eventos) {
  Resumen r;
  r.ips = perfiles.size();
  r.eventos = eventos;
  for (const auto& [ip, p] : perfiles) {
    r.sondeos += p.sondeos;
    if (p.puertos.size() > 3) ++r.barridos;
  }
  return r;
}

json publicar(const Perfiles& perfiles, std::uint64_t eventos) {
  std::vector<const PerfilAmenaza*> orden;
  orden.reserve(perfiles.size());
  for (const auto& [ip, p] : perfiles) orden.push_back(&p);
  std::stable_sort(orden.begin(), orden.end(), [](auto* a, auto* b) { return a->sondeos > b->sondeos; });
  json lista = json::array();
  for (const PerfilAmenaza* p : orden) {
    lista.push_back({{"clasificacion", clasificar(*p)},
                     {"flags_tcp", p->flags_tcp},
                     {"ip", p->ip},
                     {"primer_visto", p->primer_visto},
                     {"puertos", p->puertos},
                     {"puertos_distintos", p->puertos.size()},
                     {"so_probable", so_probable(p->ttl)},
                     {"sondeos", p->sondeos},
                     {"ttl", p->ttl},
                     {"ultimo_visto", p->ultimo_visto}});
  }
  return json{
      {"amenazas", std::move(lista)},
      {"diferencia",
       "cada entrada trae IP, puertos, flags TCP y TTL: accionable en un firewall. Los contadores agregados no."},
      {"eventos_totales", eventos},
      {"fuente", "sensor XDP en la NIC (eBPF), no contadores de iptables"},
      {"ips_distintas", perfiles.size()},
  };
}

Tarea<void> RegistroAmenazas::aplicar(std::vector<EventoXdp> lote) {
  auto p = co_await perfiles.bloquear();
  for (const auto& e : lote) plegar(*p, e);
  auto n = co_await eventos.bloquear();
  *n += lote.size();
}

Tarea<Resumen> RegistroAmenazas::resumen() {
  auto p = co_await perfiles.bloquear();
  std::uint64_t total = 0;
  {
    auto n = co_await eventos.bloquear();
    total = *n;
  }
  co_return resumir(*p, total);
}

Tarea<std::vector<PerfilAmenaza>> RegistroAmenazas::copiar_perfiles() {
  auto p = co_await perfiles.bloquear();
  std::vector<PerfilAmenaza> copia;
  copia.reserve(p->size());
  for (const auto& [ip, perfil] : *p) copia.push_back(perfil);
  co_return copia;
}

Tarea<Respuesta> recibir(RegistroAmenazas& r, const marco::json::Documento& cuerpo) {
  auto lote = leer_lote(cuerpo.valor, cuerpo);
  if (!lote) co_return marco::responder_json(json{{"error", "ningun evento valido"}, {"ok", false}});
  const std::size_t n = lote->size();
  co_await r.aplicar(std::move(*lote));
  co_return marco::responder_json(json{{"ok", true}, {"recibidos", n}});
}

Tarea<Respuesta> amenazas(RegistroAmenazas& r) {
  auto p = co_await r.perfiles.bloquear();
  std::uint64_t total = 0;
  {
    auto n = co_await r.eventos.bloquear();
    total = *n;
  }
  co_return marco::responder_json(publicar(*p, total));
}

marco::Router router(std::shared_ptr<RegistroAmenazas> r) {
  marco::Router rt;
  for (const char* ruta : {"/kernel-event", "/xdp/evento", "/trace/evento"})
    rt.post_json(ruta, [r](marco::Contexto& c) { return recibir(*r, *c.documento); });
  rt.get("/amenazas/vivas", [r](marco::Contexto&) { return amenazas(*r); });
  return rt;
}

}  // namespace amenazas
