/*
 * Folds sensor batches into one threat profile per source address and serves them over HTTP. A
 * POSTed body is read by leer_lote, then aplicar folds each event with plegar under perfiles and
 * adds the batch size to eventos. The GET handler and resumen take perfiles before eventos, so the
 * totals match the profiles. publicar writes the profiles as JSON, largest probe count first.
 */
#include "amenazas/amenazas.hpp"

#include <algorithm>

#include "marco/objeto_json.hpp"
#include "marco/texto_json.hpp"

namespace amenazas {

using marco::Respuesta;
using marco::Tarea;
namespace mj = marco::json;
namespace tj = marco::texto_json;

// primer_visto is set only when obtener reports a new profile; the other fields follow the latest
// event. barridos rises only when an appended port is the fourth distinct one: ports 22, 80, 443
// and 8080 count one sweep, and a fifth port adds nothing more.
void plegar(Perfiles& perfiles, std::string_view ip, const EventoXdp& e) {
  bool nuevo = false;
  PerfilAmenaza& p = perfiles.obtener(ip, nuevo);
  if (nuevo) p.primer_visto = e.ts;
  p.ultimo_visto = e.ts;
  ++p.sondeos;
  p.ttl = e.ttl;
  ++perfiles.sondeos;
  if (p.pertenencia.anadir(p.puertos, e.dst_port) && p.puertos.size() == 4) ++perfiles.barridos;
  p.pertenencia.anadir(p.flags_tcp, e.tcp_flags);
}

void plegar(Perfiles& perfiles, const LoteXdp& lote) {
  for (const auto& e : lote.eventos) plegar(perfiles, lote.ip(e), e);
}

// The first rule that holds wins: a profile with 4 ports and 30 probes is a sweep, not insistent
// probing.
std::string_view clasificar(const PerfilAmenaza& p) {
  if (p.puertos.size() >= 4) return "barrido de puertos";
  if (p.sondeos >= 20) return "sondeo insistente";
  return "sondeo aislado";
}

// A TTL of 50 gives linux/unix, 100 gives windows and 200 gives desconocido.
std::string_view so_probable(std::uint8_t ttl) {
  if (ttl <= 64) return "linux/unix";
  if (ttl <= 128) return "windows";
  return "desconocido";
}

Resumen resumir(const Perfiles& perfiles, std::uint64_t eventos) {
  Resumen r;
  r.ips = perfiles.size();
  r.eventos = eventos;
  r.sondeos = perfiles.sondeos;
  r.barridos = perfiles.barridos;
  return r;
}

std::string publicar(const Perfiles& perfiles, std::uint64_t eventos) {
  // Sorted on copies of the counts, so the sort itself reads no profile; equal counts keep the
  // order of creation.
  std::vector<std::pair<std::uint64_t, const PerfilAmenaza*>> orden;
  orden.reserve(perfiles.size());
  for (const auto& p : perfiles) orden.emplace_back(p.sondeos, &p);
  std::stable_sort(orden.begin(), orden.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::string s;
  s.reserve(400 + perfiles.size() * 240);
  mj::Objeto raiz(s);
  mj::Arreglo lista(raiz.clave("amenazas"));
  for (const auto& [sondeos, p] : orden) {
    lista.siguiente();
    mj::Objeto o(s);
    o.texto("clasificacion", clasificar(*p))
        .lista("flags_tcp", p->flags_tcp)
        .texto("ip", p->ip)
        .entero("primer_visto", p->primer_visto)
        .lista("puertos", p->puertos)
        .entero("puertos_distintos", p->puertos.size())
        .texto("so_probable", so_probable(p->ttl))
        .entero("sondeos", p->sondeos)
        .entero("ttl", p->ttl)
        .entero("ultimo_visto", p->ultimo_visto);
    o.cerrar();
  }
  lista.cerrar();
  raiz.texto("diferencia",
             "cada entrada trae IP, puertos, flags TCP y TTL: accionable en un firewall. Los contadores agregados no.")
      .entero("eventos_totales", eventos)
      .texto("fuente", "sensor XDP en la NIC (eBPF), no contadores de iptables")
      .entero("ips_distintas", perfiles.size());
  raiz.cerrar();
  return s;
}

// eventos is taken while perfiles is still held, which keeps the lock order and the count in step
// with the folded profiles.
Tarea<void> RegistroAmenazas::aplicar(LoteXdp lote) {
  auto p = co_await perfiles.bloquear();
  plegar(*p, lote);
  auto n = co_await eventos.bloquear();
  *n += lote.eventos.size();
}

Tarea<Resumen> RegistroAmenazas::resumen() {
  // Read by every metrics scrape: the locks are taken without a frame of their own when free.
  auto p = perfiles.intentar();
  if (!p) p.emplace(co_await perfiles.bloquear());
  std::uint64_t total = 0;
  {
    // The inner scope releases eventos before resumir runs, while perfiles stays held to the end.
    auto n = eventos.intentar();
    if (!n) n.emplace(co_await eventos.bloquear());
    total = **n;
  }
  co_return resumir(**p, total);
}

Tarea<std::vector<PerfilAmenaza>> RegistroAmenazas::copiar_perfiles() {
  auto p = co_await perfiles.bloquear();
  std::vector<PerfilAmenaza> copia;
  copia.reserve(p->size());
  // The copies carry no membership bits, because Pertenencia's copy always starts without them.
  copia.assign(p->begin(), p->end());
  co_return copia;
}

Tarea<Respuesta> recibir(RegistroAmenazas& r, std::string_view cuerpo) {
  LecturaLote l = leer_lote(cuerpo);
  if (l.malformado) co_return marco::rechazo_json_malformado(*l.malformado);
  if (l.lote.eventos.empty())
    co_return marco::responder_texto_json(R"({"error":"ningun evento valido","ok":false})");
  // The count is read before the batch is moved into aplicar; the reply reads like
  // {"ok":true,"recibidos":3}.
  const std::size_t n = l.lote.eventos.size();
  co_await r.aplicar(std::move(l.lote));
  std::string s = R"({"ok":true,"recibidos":)";
  tj::entero(s, n);
  s.push_back('}');
  co_return marco::responder_texto_json(std::move(s));
}

Tarea<Respuesta> amenazas(RegistroAmenazas& r) {
  // The locks are taken in the registry's order, and perfiles stays held while publicar builds the
  // text, so the total matches the profiles written.
  auto p = co_await r.perfiles.bloquear();
  std::uint64_t total = 0;
  {
    auto n = co_await r.eventos.bloquear();
    total = *n;
  }
  co_return marco::responder_texto_json(publicar(*p, total));
}

marco::Router router(std::shared_ptr<RegistroAmenazas> r) {
  marco::Router rt;
  // The body (at most 2 MiB, already checked for a JSON content type) is read by the handler.
  for (const char* ruta : {"/kernel-event", "/xdp/evento", "/trace/evento"})
    rt.post_json_crudo(ruta, [r](marco::Contexto& c) { return recibir(*r, c.peticion.cuerpo); });
  rt.get("/amenazas/vivas", [r](marco::Contexto&) { return amenazas(*r); });
  return rt;
}

}  // namespace amenazas
