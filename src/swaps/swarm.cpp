#include "swaps/swarm.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "marco/json.hpp"
#include "marco/objeto_json.hpp"
#include "marco/pool.hpp"
#include "marco/saturado.hpp"
#include "marco/texto_json.hpp"
#include "marco/tiempo.hpp"

namespace swarm {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;

namespace {

// The list entry of a worker, keys in byte order; "silencio_s" goes in at the cut.
marco::EntradaCortada entrada_de(const Worker& w) {
  marco::EntradaCortada e;
  marco::json::Objeto o(e.texto);
  o.crudo("estado", w.estado).texto("nombre", w.nombre).entero("reportes", w.reportes);
  o.clave("silencio_s");
  e.corte = e.texto.size();
  o.texto("tipo", w.tipo);
  o.cerrar();
  return e;
}

}  // namespace

bool mudo(const Worker& w, std::int64_t ahora) { return ahora > limite_de(w); }

std::int64_t limite_de(const Worker& w) {
  // Saturated at the top: a now beyond it cannot be written in 64 bits, so the test stays exact.
  return marco::sumar_saturado(w.ultimo_reporte, marco::multiplicar_saturado(3, w.intervalo_esperado_s));
}

Resumen resumir(const Enjambre& e, std::int64_t ahora) {
  Resumen r;
  for (const std::int64_t l : e.limites) r.mudos += ahora > l;
  r.vivos = e.limites.size() - r.mudos;
  return r;
}

marco::Resultado<Worker> leer_worker(const json& valor, const marco::json::Documento& doc) {
  Worker w;
  marco::json::LectorRegistro l(valor, doc, "struct Worker", {"nombre", "tipo", "intervalo_esperado_s", "estado"});
  l.campo(0, w.nombre).campo(1, w.tipo).campo(2, w.intervalo_esperado_s);
  // Any value, kept as its text ("null" unless given); never copied as a value.
  l.campo_con(
      3, [&w](const json& v) -> marco::json::Error {
        w.estado = marco::json::texto_de(v);
        return std::nullopt;
      },
      /*opcional=*/true);
  if (auto e = l.fin()) return marco::Fallo{e->texto()};
  return w;
}

std::uint64_t registrar_reporte(Enjambre& e, Worker w, std::int64_t ahora) {
  const Worker* antes = e.tablero.buscar(w.nombre);
  w.reportes = antes ? antes->reportes + 1 : 1;
  w.ultimo_reporte = ahora;
  const std::int64_t limite = limite_de(w);
  marco::EntradaCortada entrada = entrada_de(w);
  const std::string nombre = w.nombre;
  const auto [i, nuevo] = e.tablero.guardar(nombre, std::move(w), std::move(entrada));
  if (nuevo) e.limites.emplace_back();
  e.limites[i] = limite;
  return e.tablero.filas()[i].registro.reportes;
}

std::string vista_texto(const Enjambre& e, std::size_t htlcs_activos, std::int64_t ahora) {
  // One pass over the small records to sort alive from silent; the texts are then read once.
  const std::size_t n = e.tablero.size();
  std::vector<bool> mudos(n);
  std::uint64_t n_mudos = 0;
  for (std::size_t i = 0; i < n; ++i)
    if ((mudos[i] = ahora > e.limites[i])) ++n_mudos;
  const std::uint64_t n_vivos = n - n_mudos;
  auto silencio = [ahora](std::string& out, const Worker& w) {
    marco::texto_json::entero(out, static_cast<std::int64_t>(ahora - w.ultimo_reporte));
  };

  std::string out;
  out.reserve(256 + e.tablero.bytes() + n * 22);
  marco::json::Objeto o(out);
  o.entero("htlcs_activos", htlcs_activos);
  o.clave("mudo").push_back('[');
  e.tablero.listar(out, [&](std::size_t i) { return mudos[i]; }, silencio);
  out.push_back(']');
  o.texto("nota", "el silencio es la señal: un worker que no reporta en 3x su intervalo esta caido");
  o.clave("vivo").push_back('[');
  e.tablero.listar(out, [&](std::size_t i) { return !mudos[i]; }, silencio);
  out.push_back(']');
  o.entero("workers_mudos", n_mudos).entero("workers_vivos", n_vivos);
  o.cerrar();
  return out;
}

Tarea<Resumen> RegistroSwarm::resumen() {
  const std::int64_t ahora = marco::ahora_unix();
  auto w = workers.intentar();
  if (!w) w.emplace(co_await workers.bloquear());
  co_return resumir(**w, ahora);
}

Tarea<Respuesta> vista(RegistroSwarm& r) {
  const std::int64_t ahora = marco::ahora_unix();
  auto w = co_await r.workers.bloquear();
  std::size_t activos = 0;
  {
    auto h = co_await r.htlcs.bloquear();
    activos = h->tablero.size();
  }
  co_return marco::responder_texto_json(vista_texto(*w, activos, ahora));
}

Tarea<Respuesta> reporte(RegistroSwarm& r, Worker w) {
  const std::int64_t ahora = marco::ahora_unix();
  std::string nombre = w.nombre;
  std::uint64_t reportes = 0;
  {
    auto workers = co_await r.workers.bloquear();
    reportes = registrar_reporte(*workers, std::move(w), ahora);
  }
  co_return marco::responder_json(json{{"ok", true}, {"reportes", reportes}, {"worker", std::move(nombre)}});
}

Tarea<Respuesta> htlc_lista(RegistroSwarm& r) {
  const std::int64_t ahora = marco::ahora_unix();
  auto h = co_await r.htlcs.bloquear();
  co_return marco::responder_texto_json(htlc_lista_texto(*h, ahora));
}

// The body is read and the record's text built where its size says (a large one on the thread
// kept for large bodies, so a loop thread never spends a 2 MiB record's parse on it); the parsed
// value is freed there too, and only the stored text comes back.
Tarea<Respuesta> htlc_registrar(RegistroSwarm& r, std::string_view cuerpo) {
  static const auto forma = marco::json::Forma::de_ruta(
      marco::json::Forma::registro({"hash"}, {}, marco::json::Forma::Tipo::texto));
  const std::int64_t ahora = marco::ahora_unix();
  std::optional<std::string> malformado;
  std::optional<std::pair<std::string, HtlcExterno>> preparado;
  co_await marco::segun_tamano(cuerpo.size(), [&] {
    auto doc = marco::json::parsear(cuerpo, forma.get());
    if (!doc.ok()) {
      malformado = doc.error();
      return;
    }
    preparado = preparar_htlc(doc->valor, ahora);
  });
  if (malformado) co_return marco::rechazo_json_malformado(*malformado);
  if (!preparado) co_return marco::responder_json(json{{"error", "falta el hash del HTLC"}, {"ok", false}});
  std::size_t activos = 0;
  {
    auto h = co_await r.htlcs.bloquear();
    activos = h->guardar(preparado->first, std::move(preparado->second));
  }
  co_return marco::responder_json(json{{"activos", activos}, {"hash", std::move(preparado->first)}, {"ok", true}});
}

marco::Router router(std::shared_ptr<RegistroSwarm> r) {
  marco::Router rt;
  rt.get("/swarm", [r](marco::Contexto&) { return vista(*r); });
  // A worker's own status is kept as text: it is read as its text, never as a value.
  using marco::json::Forma;
  rt.post_registro(
      "/swarm/reporte",
      Forma::de_ruta(Forma::registro({"nombre", "tipo", "intervalo_esperado_s"}, {{"estado", Forma::de(Forma::Tipo::texto)}})),
      [](const marco::json::Documento& d) { return leer_worker(d.valor, d); },
      [r](marco::Contexto&, Worker w) { return reporte(*r, std::move(w)); });
  rt.get("/htlc", [r](marco::Contexto&) { return htlc_lista(*r); });
  // The record is stored as text: every member but the hash is kept as its text.
  rt.post_json_crudo("/htlc/registrar", [r](marco::Contexto& c) { return htlc_registrar(*r, c.peticion.cuerpo); });
  return rt;
}

}  // namespace swarm
