#include "swaps/swarm.hpp"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "marco/json.hpp"
#include "marco/objeto_json.hpp"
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

// A value's own integer as a signed 64-bit number; anything else counts as 0.
std::int64_t entero_o_cero(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return 0;
}

// "expira_en" read as a signed 64-bit integer; anything else counts as 0. A member kept as text
// (the route's form) is read from its text when that is a scalar.
std::int64_t expiracion(const json& registro) {
  auto it = registro.find("expira_en");
  if (it == registro.end()) return 0;
  if (!it->is_binary()) return entero_o_cero(*it);
  const std::string texto = marco::json::texto_de(*it);
  if (texto.starts_with('[') || texto.starts_with('{')) return 0;
  auto v = marco::json::parsear(texto);
  return v.ok() ? entero_o_cero(v->valor) : 0;
}

std::string texto_o_null(const json& registro, const char* clave) {
  auto it = registro.find(clave);
  return it == registro.end() ? std::string("null") : marco::json::texto_de(*it);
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

std::size_t TableroHtlc::guardar(const std::string& hash, HtlcExterno h) {
  marco::EntradaCortada e{std::move(h.antes), 0};
  e.corte = e.texto.size();
  tablero.guardar(hash, Htlc{std::move(h.registro), h.expira_en}, std::move(e));
  return tablero.size();
}

std::int64_t segundos_restantes(std::int64_t expira_en, std::int64_t ahora) {
  return marco::restar_saturado(expira_en, ahora);
}

std::optional<std::pair<std::string, HtlcExterno>> preparar_htlc(const json& cuerpo, std::int64_t ahora) {
  if (!cuerpo.is_object()) return std::nullopt;
  auto it = cuerpo.find("hash");
  if (it == cuerpo.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  // The posted record with "registrado_en" set to `ahora`, as the frame's writer would give it,
  // written member by member: the body is never copied as a value.
  std::string ahora_texto;
  marco::texto_json::entero(ahora_texto, ahora);
  HtlcExterno h;
  marco::json::Objeto r(h.registro);
  bool puesto = false;
  for (const auto& [clave, v] : cuerpo.get_ref<const json::object_t&>()) {  // keys in byte order
    if (!puesto && clave >= "registrado_en") {
      r.crudo("registrado_en", ahora_texto);
      puesto = true;
      if (clave == "registrado_en") continue;
    }
    r.clave_texto(clave).append(marco::json::texto_de(v));
  }
  if (!puesto) r.crudo("registrado_en", ahora_texto);
  r.cerrar();
  h.expira_en = expiracion(cuerpo);
  // The entry up to its cut: the time left and "urgente" follow when the list is built.
  marco::json::Objeto e(h.antes);
  e.crudo("cadena_destino", texto_o_null(cuerpo, "cadena_destino"))
      .crudo("cadena_origen", texto_o_null(cuerpo, "cadena_origen"))
      .texto("hash", it->get_ref<const std::string&>())
      .clave("segundos_restantes");
  return std::make_pair(it->get<std::string>(), std::move(h));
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

std::string htlc_lista_texto(const TableroHtlc& t, std::int64_t ahora) {
  std::string out;
  out.reserve(64 + t.tablero.bytes() + t.tablero.size() * 44);
  marco::json::Objeto o(out);
  o.entero("activos", t.tablero.size());
  o.clave("htlc").push_back('[');
  t.tablero.listar(out, [ahora](std::string& s, const TableroHtlc::Htlc& h) {
    const std::int64_t restantes = segundos_restantes(h.expira_en, ahora);
    marco::texto_json::entero(s, restantes);
    s += restantes >= 1 && restantes <= 3599 ? ",\"urgente\":true}" : ",\"urgente\":false}";
  });
  out.push_back(']');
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

Tarea<Respuesta> htlc_registrar(RegistroSwarm& r, const marco::json::Documento& cuerpo) {
  auto preparado = preparar_htlc(cuerpo.valor, marco::ahora_unix());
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
  rt.post_json("/htlc/registrar", Forma::de_ruta(Forma::registro({"hash"}, {}, Forma::Tipo::texto)),
               [r](marco::Contexto& c) { return htlc_registrar(*r, *c.documento); });
  return rt;
}

}  // namespace swarm
