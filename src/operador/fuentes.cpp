/*
 * Gathers one Observado for the operator by awaiting the threat summary, the swarm summary and the
 * latest resonance snapshot in turn, each source taking and releasing its own lock, then copying
 * out the fields the rules use.
 */
#include "operador/fuentes.hpp"

#include "amenazas/amenazas.hpp"
#include "observabilidad/resonancia.hpp"
#include "swaps/swarm.hpp"

namespace mirel {

marco::Tarea<Observado> leer_fuentes(std::shared_ptr<amenazas::RegistroAmenazas> a,
                                     std::shared_ptr<swarm::RegistroSwarm> s,
                                     std::shared_ptr<resonancia::Resonancia> r) {
  const amenazas::Resumen ra = co_await a->resumen();
  const swarm::Resumen rs = co_await s->resumen();
  const resonancia::Instantanea ri = co_await r->ultima();
  Observado o;
  o.ips = ra.ips;
  o.eventos = ra.eventos;
  o.sondeos = ra.sondeos;
  o.barridos = ra.barridos;
  o.vivos = rs.vivos;
  o.mudos = rs.mudos;
  o.score = ri.score;
  o.desfase_s = ri.desfase_s;
  o.mempool_size = ri.mempool_size;
  o.zk_up = ri.zk_up;
  co_return o;
}

Mirel::Lector lector(std::shared_ptr<amenazas::RegistroAmenazas> a, std::shared_ptr<swarm::RegistroSwarm> s,
                     std::shared_ptr<resonancia::Resonancia> r) {
  // Not a coroutine itself: the coroutine is the free function, which owns its copies.
  return [a, s, r] { return leer_fuentes(a, s, r); };
}

}  // namespace mirel
