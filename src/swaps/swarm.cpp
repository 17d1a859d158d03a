#include "swaps/swarm.hpp"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "marco/json.hpp"
#include "marco/texto_json.hpp"
#include "marco/tiempo.hpp"

namespace swarm {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;

namespace {


// The list entry of a worker, keys in byte order; "silencio_s" goes in at `corte`.
void escribir_ficha(Ficha& f) {
  const Worker& w = f.worker;
  std::string e = "{\"estado\":" + w.estado + ",\"nombre\":" + marco::json::escribir(json(w.nombre)) + ",\"reportes\":";
  marco::texto_json::entero(e, w.reportes);
  e += ",\"silencio_s\":";
  f.corte = e.size();
  e += ",\"tipo\":" + marco::json::escribir(json(w.tipo)) + "}";
  f.entrada = std::move(e);
}

void anadir_ficha(std::string& out, const Ficha& f, std::int64_t ahora) {
  const std::string_view e = f.entrada;
  out += e.substr(0, f.corte);
  marco::texto_json::entero(out, static_cast<std::int64_t>(ahora - f.worker.ultimo_reporte));
  out += e.substr(f.corte);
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

bool mudo(const Worker& w, std::int64_t ahora) {
  // In 128 bits: three times any interval, and any silence, compare without overflow.
  const __int128 silencio = static_cast<__int128>(ahora) - w.ultimo_reporte;
  return silencio > 3 * static_cast<__int128>(w.intervalo_esperado_s);
}

std::int64_t limite_de(const Worker& w) {
  // Saturated at the top: a now beyond it cannot be written in 64 bits, so the test stays exact.
  const __int128 l = static_cast<__int128>(w.ultimo_reporte) + 3 * static_cast<__int128>(w.intervalo_esperado_s);
  return l > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                       : static_cast<std::int64_t>(l);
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
  auto [it, nuevo] = e.indice.try_emplace(w.nombre, e.fichas.size());
  if (nuevo) {
    e.fichas.emplace_back();
    e.limites.emplace_back();
  }
  Ficha& f = e.fichas[it->second];
  w.reportes = nuevo ? 1 : f.worker.reportes + 1;
  w.ultimo_reporte = ahora;
  e.limites[it->second] = limite_de(w);
  e.bytes -= f.entrada.size();
  f.worker = std::move(w);
  escribir_ficha(f);
  e.bytes += f.entrada.size();
  return f.worker.reportes;
}

std::size_t TableroHtlc::guardar(const std::string& hash, HtlcExterno h) {
  auto [it, nuevo] = indice.try_emplace(hash, registros.size());
  if (nuevo)
    registros.push_back(std::move(h));
  else
    registros[it->second] = std::move(h);
  return registros.size();
}

std::int64_t segundos_restantes(std::int64_t expira_en, std::int64_t ahora) {
  const __int128 d = static_cast<__int128>(expira_en) - ahora;
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (d < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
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
  std::string& r = h.registro;
  bool puesto = false;
  auto miembro = [&r](std::string_view clave, std::string_view texto) {
    r += r.empty() ? '{' : ',';
    marco::texto_json::texto(r, clave);
    r += ':';
    r += texto;
  };
  for (const auto& [clave, v] : cuerpo.get_ref<const json::object_t&>()) {  // keys in byte order
    if (!puesto && clave >= "registrado_en") {
      miembro("registrado_en", ahora_texto);
      puesto = true;
      if (clave == "registrado_en") continue;
    }
    miembro(clave, marco::json::texto_de(v));
  }
  if (!puesto) miembro("registrado_en", ahora_texto);
  r += '}';
  h.expira_en = expiracion(cuerpo);
  // Keys in byte order: cadena_destino, cadena_origen, hash, segundos_restantes, urgente.
  h.antes = "{\"cadena_destino\":" + texto_o_null(cuerpo, "cadena_destino") +
            ",\"cadena_origen\":" + texto_o_null(cuerpo, "cadena_origen") +
            ",\"hash\":" + marco::json::escribir(*it) + ",\"segundos_restantes\":";
  return std::make_pair(it->get<std::string>(), std::move(h));
}

std::string vista_texto(const Enjambre& e, std::size_t htlcs_activos, std::int64_t ahora) {
  // One pass over the small records to sort alive from silent; the texts are then read once.
  std::vector<bool> mudos(e.fichas.size());
  std::uint64_t n_mudos = 0;
  for (std::size_t i = 0; i < e.fichas.size(); ++i)
    if ((mudos[i] = ahora > e.limites[i])) ++n_mudos;
  const std::uint64_t n_vivos = e.fichas.size() - n_mudos;
  static const std::string nota =
      marco::json::escribir(json("el silencio es la señal: un worker que no reporta en 3x su intervalo esta caido"));

  std::string out;
  out.reserve(256 + nota.size() + e.bytes + e.fichas.size() * 22);
  auto lista = [&](bool de_mudos) {
    bool primera = true;
    for (std::size_t i = 0; i < e.fichas.size(); ++i) {
      if (mudos[i] != de_mudos) continue;
      if (!primera) out += ',';
      primera = false;
      anadir_ficha(out, e.fichas[i], ahora);
    }
  };
  out += "{\"htlcs_activos\":";
  marco::texto_json::entero(out, static_cast<std::uint64_t>(htlcs_activos));
  out += ",\"mudo\":[";
  lista(true);
  out += "],\"nota\":";
  out += nota;
  out += ",\"vivo\":[";
  lista(false);
  out += "],\"workers_mudos\":";
  marco::texto_json::entero(out, n_mudos);
  out += ",\"workers_vivos\":";
  marco::texto_json::entero(out, n_vivos);
  out += '}';
  return out;
}

std::string htlc_lista_texto(const TableroHtlc& t, std::int64_t ahora) {
  std::size_t largo = 64;
  for (const HtlcExterno& h : t.registros) largo += h.antes.size() + 44;
  std::string out;
  out.reserve(largo);
  out += "{\"activos\":";
  marco::texto_json::entero(out, static_cast<std::uint64_t>(t.registros.size()));
  out += ",\"htlc\":[";
  bool primero = true;
  for (const HtlcExterno& h : t.registros) {
    if (!primero) out += ',';
    primero = false;
    const std::int64_t restantes = segundos_restantes(h.expira_en, ahora);
    out += h.antes;
    marco::texto_json::entero(out, restantes);
    out += restantes >= 1 && restantes <= 3599 ? ",\"urgente\":true}" : ",\"urgente\":false}";
  }
  out += "]}";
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
    activos = h->registros.size();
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
