/*
 * Keeps the table of threats merged from every node's sensor batches, keyed by address, with the
 * last report time of each node. A POSTed batch is read into AmenazaFederada records and merged by
 * incorporar: new addresses are stored and known ones are joined by fusionar. recortar then trims
 * the least recently seen. guardar writes the table through escribir_almacen and nueva reads it
 * back with leer_almacen, both in the field order of kCampos. Where both locks are taken, amenazas
 * comes before nodos.
 */
#include "amenazas/federacion.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "amenazas/lote_federado.hpp"
#include "marco/json.hpp"
#include "marco/objeto_json.hpp"
#include "marco/pool.hpp"
#include "marco/saturado.hpp"
#include "marco/texto_json.hpp"
#include "marco/tiempo.hpp"

namespace federacion {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;
namespace mj = marco::json;
namespace tj = marco::texto_json;

namespace {

// Counts from peers are any u64: a sum stops at the largest value instead of wrapping round.
std::uint64_t sumar(std::uint64_t a, std::uint64_t b) {
  // For example, a = max − 5 and b = 10 give max, not 4.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Ranks classifications for fusionar; any other text ranks with "sondeo aislado".
int gravedad(std::string_view clasificacion) {
  if (clasificacion == "barrido de puertos") return 3;
  if (clasificacion == "sondeo insistente") return 2;
  return 1;
}

void lista_nombres(std::string& s, const amenazas::ListaNombres& l) {
  mj::Arreglo a(s);
  for (std::size_t i = 0; i < l.size(); ++i) tj::texto(a.siguiente(), l[i].texto());
  a.cerrar();
}

// The record's fields, once: the store file takes them in this order, the reply by name.
constexpr auto kCampos = mj::campos<AmenazaFederada>(
    mj::campo("ip", mj::miembro<&AmenazaFederada::ip>),
    mj::campo("clasificacion", mj::miembro<&AmenazaFederada::clasificacion>),
    mj::campo("sondeos", mj::miembro<&AmenazaFederada::sondeos>),
    mj::campo("puertos", mj::miembro<&AmenazaFederada::puertos>),
    mj::campo("flags_tcp", mj::miembro<&AmenazaFederada::flags_tcp>),
    mj::campo("ttl", mj::miembro<&AmenazaFederada::ttl>),
    mj::campo("so_probable", mj::miembro<&AmenazaFederada::so_probable>),
    mj::campo("visto_en", [](mj::Objeto& o, std::string_view k, const AmenazaFederada& a) { lista_nombres(o.clave(k), a.visto_en); }),
    mj::campo("primer_visto", mj::miembro<&AmenazaFederada::primer_visto>),
    mj::campo("ultimo_visto", mj::miembro<&AmenazaFederada::ultimo_visto>));

// Fields are read by their index in kCampos. visto_en arrives as plain strings and is not interned
// here, so callers intern it against their table's names.
mj::Error leer_registro(const mj::Json& v, const mj::Documento& doc, AmenazaFederada& a) {
  mj::LectorRegistro l(v, doc, "struct AmenazaFederada", kCampos.declarado());
  l.campo(0, a.ip).campo(1, a.clasificacion).campo(2, a.sondeos).campo(3, a.puertos).campo(4, a.flags_tcp);
  l.campo(5, a.ttl).campo(6, a.so_probable);
  l.campo_con(7, [&a](const mj::Json& v) -> mj::Error {
    std::vector<std::string> nombres;
    if (auto e = mj::convertir(v, nombres)) return e;
    a.visto_en = nombres;
    return std::nullopt;
  });
  l.campo(8, a.primer_visto).campo(9, a.ultimo_visto);
  if (auto e = l.fin()) return e;
  // Ports and flags hold distinct values, in order of first sight, however the record came.
  amenazas::sin_repetidos(a.puertos);
  amenazas::sin_repetidos(a.flags_tcp);
  return std::nullopt;
}

// The console lines of this store.
const marco::AvisosAlmacen kAvisos{
    [](const std::string& ruta, const std::string& motivo) {
      // This message is shown when an unreadable store was moved aside to the .ilegible name and
      // the table starts empty.
      return "[federacion] " + ruta + " no es un almacen legible (" + motivo + "): apartado en " + ruta +
             ".ilegible; la tabla empieza vacia";
    },
    [](const std::string& ruta, const std::string& motivo) {
      return "[federacion] " + ruta + " no es un almacen legible (" + motivo +
             ") y no se pudo apartar: no se guardara encima hasta poder apartarlo";
    },
};

}  // namespace

// The store keeps the path, the console messages and whatever cargar_almacen returned; the table
// starts as the loaded one.
Federacion::Federacion(std::string r, Tabla inicial, std::optional<std::string> por_apartar)
    : almacen(std::move(r), kAvisos, std::move(por_apartar)), amenazas(std::move(inicial)) {}

std::shared_ptr<Federacion> Federacion::nueva(std::string ruta) {
  Tabla tabla;
  // The lambda fills tabla only on a good read. On failure it returns the error text to
  // cargar_almacen and the table stays empty.
  auto por_apartar = marco::cargar_almacen(ruta, kAvisos, [&tabla](std::string_view texto) -> std::optional<std::string> {
    auto leida = leer_almacen(texto);
    if (!leida.ok()) return leida.error();
    tabla = std::move(*leida);
    return std::nullopt;
  });
  return std::make_shared<Federacion>(std::move(ruta), std::move(tabla), std::move(por_apartar));
}

Tarea<void> bucle_guardado(std::shared_ptr<Federacion> f, std::shared_ptr<marco::Reloj> reloj) {
  // The loop's lambda holds f, so the Federacion lives as long as the loop.
  return marco::bucle_guardado([f] { return f->guardar(); }, std::move(reloj));
}

Tarea<void> Federacion::absorber(std::string nodo, std::vector<AmenazaFederada> registros, std::int64_t ahora) {
  {
    auto t = co_await amenazas.bloquear();
    for (auto& r : registros) {
      r.visto_en.internar(t->nombres);
      bool nueva = false;
      // The address is copied first because obtener may move r into the table; fusionar reads r
      // only in the case where it was not moved.
      const std::string ip = r.ip;
      auto& e = t->obtener(ip, nueva, std::move(r));  // moved from only when stored new
      if (!nueva) fusionar(e.second, r);
    }
  }
  // amenazas is released before nodos is taken, so the two are never held together here.
  auto n = co_await nodos.bloquear();
  (*n)[std::move(nodo)] = ahora;
}

Tarea<bool> Federacion::guardar() {
  // The text is built and saved under one hold, so no merge lands between the two; the reference
  // captured by the lambda stays valid because the pool call is awaited.
  auto t = co_await amenazas.bloquear();
  const std::string texto = escribir_almacen(*t);
  bool escrito = false;
  // The write, fsync and rename block: they run on the blocking pool while amenazas stays held.
  co_await marco::en_pool([&] { escrito = almacen.guardar(texto); });
  co_return escrito;
}

// Counts add with saturation. Ports, flags and node names join without repeats, and the time span
// widens. The more severe classification wins: "sondeo aislado" meeting "barrido de puertos"
// becomes the sweep. ttl and so_probable stay as the stored record had them.
void fusionar(AmenazaFederada& e, const AmenazaFederada& i) {
  e.sondeos = sumar(e.sondeos, i.sondeos);
  for (auto p : i.puertos) e.pertenencia.anadir(e.puertos, p);
  for (auto f : i.flags_tcp) e.pertenencia.anadir(e.flags_tcp, f);
  for (const auto& n : i.visto_en) e.visto_en.anadir(n);
  e.primer_visto = std::min(e.primer_visto, i.primer_visto);
  e.ultimo_visto = std::max(e.ultimo_visto, i.ultimo_visto);
  if (gravedad(i.clasificacion) > gravedad(e.clasificacion)) e.clasificacion = i.clasificacion;
}

Recuento incorporar(Tabla& tabla, LoteFederado lote) {
  Recuento c;
  // One object for the batch's node, shared by every record it joins.
  const amenazas::Nombre nodo = tabla.nombres.nombre(lote.nodo);
  // Records leave the batch as they are stored: the batch and the table do not both hold them whole.
  for (; !lote.amenazas.empty(); lote.amenazas.pop_front()) {
    // Each record is interned and given the batch's node if it lacks it, then stored new or
    // merged: a batch of 3 with one known address returns 2 new and 1 merged.
    AmenazaFederada& r = lote.amenazas.front();
    r.visto_en.internar(tabla.nombres);
    if (!r.visto_en.contiene_objeto(nodo)) r.visto_en.poner(nodo);  // all the table's objects now
    bool nueva = false;
    auto& e = tabla.obtener(std::string(r.ip), nueva, std::move(r));  // moved from only when stored new
    if (nueva) {
      ++c.nuevas;
    } else {
      fusionar(e.second, r);
      ++c.fusionadas;
    }
  }
  return c;
}

void recortar(Tabla& tabla, std::size_t tope) {
  if (tabla.size() <= tope) return;
  // With 5 records and a tope of 3, sobran = 2; nth_element puts the two smallest ultimo_visto
  // first, and their positions are marked for dropping.
  std::vector<std::pair<std::int64_t, std::size_t>> orden;  // (ultimo_visto, position)
  orden.reserve(tabla.size());
  std::size_t i = 0;
  for (const auto& [ip, a] : tabla) orden.emplace_back(a.ultimo_visto, i++);
  const std::size_t sobran = tabla.size() - tope;
  // Only the least recently seen are needed, not a full order; ties fall either way, as the
  // table's own order is unspecified.
  std::nth_element(orden.begin(), orden.begin() + static_cast<std::ptrdiff_t>(sobran), orden.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // conservar is indexed by the table's iteration order, the same order the positions were
  // numbered in.
  std::vector<bool> conservar(tabla.size(), true);
  for (std::size_t k = 0; k < sobran; ++k) conservar[orden[k].second] = false;
  tabla.retener(conservar);
  tabla.nombres.podar();  // the evicted records may have held the last copy of some names
}

std::string escribir_almacen(const Tabla& tabla) {
  std::string s;
  s.reserve(64 + tabla.size() * 260);
  mj::Objeto almacen(s, mj::Objeto::Orden::libre);  // keyed by address, in the table's order
  for (const auto& [ip, a] : tabla) {
    almacen.clave_texto(ip);
    // Each record's keys follow the declared order of kCampos, the order leer_registro reads by
    // index.
    mj::Objeto registro(s, kCampos.declarado());
    mj::escribir_declarado<kCampos>(registro, a);
    registro.cerrar();
  }
  almacen.cerrar();
  return s;
}

marco::Resultado<Tabla> leer_almacen(std::string_view texto) {
  auto doc = mj::parsear(texto);
  if (!doc.ok()) return marco::Fallo{doc.error()};
  const mj::Json& valor = doc->valor;
  // The top level must be an object that maps each address to its record.
  if (!valor.is_object()) return marco::Fallo{"invalid type: " + mj::describir(valor) + ", expected a map"};
  Tabla tabla;
  tabla.preparar(valor.size());
  for (const auto& [ip, v] : valor.get_ref<const mj::Json::object_t&>()) {
    AmenazaFederada a;
    // The first bad record ends the load, with its error prefixed by its address key.
    if (auto e = leer_registro(v, *doc, a)) {
      mj::anteponer(*e, ip);
      return marco::Fallo{e->texto()};
    }
    // Names are interned into the table being built before the record is placed.
    a.visto_en.internar(tabla.nombres);
    tabla.emplace(ip, std::move(a));
  }
  return tabla;
}

marco::Resultado<LoteFederado> leer_lote(const mj::Documento& doc) {
  LoteFederado lote;
  mj::LectorRegistro l(doc.valor, doc, "struct LoteFederado", {"nodo", "amenazas"});
  l.campo(0, lote.nodo);
  l.campo_con(1, [&](const mj::Json& v) -> mj::Error {
    // The threat list must be an array, and its records are read in place after resize; a bad
    // third record fails the whole batch with its error prefixed by "[2]".
    if (!v.is_array()) return mj::error_en("invalid type: " + mj::describir(v) + ", expected a sequence");
    lote.amenazas.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto e = leer_registro(v[i], doc, lote.amenazas[i])) {
        mj::anteponer(*e, "[" + std::to_string(i) + "]");
        return e;
      }
    }
    return std::nullopt;
  });
  if (auto e = l.fin()) return marco::Fallo{e->texto()};
  return lote;
}

std::string publicar(const Tabla& tabla) {
  std::vector<const AmenazaFederada*> orden;
  orden.reserve(tabla.size());
  for (const auto& [ip, a] : tabla) orden.push_back(&a);
  // Largest sondeos first; equal counts keep the table's iteration order.
  std::stable_sort(orden.begin(), orden.end(), [](auto* a, auto* b) { return a->sondeos > b->sondeos; });
  std::string s;
  s.reserve(300 + tabla.size() * 260);
  mj::Objeto raiz(s);
  mj::Arreglo lista(raiz.clave("amenazas"));
  for (const AmenazaFederada* a : orden) {
    lista.siguiente();
    mj::Objeto registro(s);
    mj::escribir_ordenado<kCampos>(registro, *a);
    registro.cerrar();
  }
  lista.cerrar();
  raiz.texto("fuente", "sensores XDP/eBPF en los nodos de la red")
      .texto("nota", "'visto_en' indica en cuantos nodos aparecio: mas nodos significa un escaneo mas amplio")
      .entero("total", tabla.size());
  raiz.cerrar();
  return s;
}

// Probes are summed with saturation, and addresses seen on more than one node are counted. A node
// is active when it reported under 300 s ago: now at 1000 and a last report at 800 give 200, so it
// is active.
json resumen_estado(const Tabla& tabla, const Nodos& nodos, std::int64_t ahora) {
  std::uint64_t sondeos = 0, varios = 0;
  for (const auto& [ip, a] : tabla) {
    sondeos = sumar(sondeos, a.sondeos);
    if (a.visto_en.size() > 1) ++varios;
  }
  json lista = json::array();
  for (const auto& [nodo, visto] : nodos) {
    // Any stored time against any clock reading, without overflow.
    const std::int64_t hace_s = marco::restar_saturado(ahora, visto);
    lista.push_back({{"activo", hace_s < 300}, {"hace_segundos", hace_s}, {"nodo", nodo}});
  }
  return json{
      {"ips_unicas", tabla.size()},
      {"ips_vistas_en_varios_nodos", varios},
      {"nodos", std::move(lista)},
      {"nodos_reportando", nodos.size()},
      {"por_que", "capturar en todos los nodos y vender el conjunto: por donde peguen, se cobra"},
      {"producto", "VivazaDevizo federado"},
      {"sondeos_totales", sondeos},
      {"valor_añadido", "una IP vista en varios nodos revela alcance del ataque, no solo su existencia"},
  };
}

namespace {

// `bytes`: the size of the body the batch was read from (large ones merge on the pool).
Tarea<Respuesta> incorporar_lote(Federacion& f, LoteFederado lote, std::size_t bytes) {
  // The node name is copied before lote is moved into incorporar, for the nodos entry and for the
  // reply.
  const std::int64_t ahora = marco::ahora_unix();
  std::string nodo = lote.nodo;
  Recuento c;
  std::size_t total = 0;
  {
    // amenazas stays held across the merge and the trim, which segun_tamano runs according to the
    // body size, and total is read under the same hold.
    auto t = co_await f.amenazas.bloquear();
    co_await marco::segun_tamano(bytes, [&] {
      c = incorporar(*t, std::move(lote));
      recortar(*t);
      total = t->size();
    });
  }
  {
    // nodos is taken only after amenazas has been released.
    auto n = co_await f.nodos.bloquear();
    (*n)[nodo] = ahora;
  }
  co_return marco::responder_json(
      json{{"fusionadas", c.fusionadas}, {"nodo", nodo}, {"nuevas", c.nuevas}, {"ok", true}, {"total_ips", total}});
}

}  // namespace

Tarea<Respuesta> recibir(Federacion& f, std::string_view cuerpo) {
  LecturaFederada l;
  // Reading also goes by body size. A malformed JSON text and a rejected record get distinct
  // replies before anything is merged.
  co_await marco::segun_tamano(cuerpo.size(), [&] { l = leer_lote_cuerpo(cuerpo); });
  if (l.malformado) co_return marco::rechazo_json_malformado(*l.malformado);
  if (l.rechazo) co_return marco::Router::rechazo_registro(*l.rechazo);
  co_return co_await incorporar_lote(f, std::move(l.lote), cuerpo.size());
}

Tarea<Respuesta> amenazas(Federacion& f) {
  // The table is held while the whole reply text is built.
  auto t = co_await f.amenazas.bloquear();
  co_return marco::responder_texto_json(publicar(*t));
}

Tarea<Respuesta> estado(Federacion& f) {
  // Both locks are taken, amenazas first, so the summary sees table and nodes at a single moment.
  auto t = co_await f.amenazas.bloquear();
  auto n = co_await f.nodos.bloquear();
  co_return marco::responder_json(resumen_estado(*t, *n, marco::ahora_unix()));
}

// POST and GET share /federacion/amenazas, and each lambda holds its own copy of f.
marco::Router router(std::shared_ptr<Federacion> f) {
  marco::Router r;
  // The body (at most 2 MiB, already checked for a JSON content type) is read by the handler.
  r.post_json_crudo("/federacion/amenazas", [f](marco::Contexto& c) { return recibir(*f, c.peticion.cuerpo); });
  r.get("/federacion/amenazas", [f](marco::Contexto&) { return amenazas(*f); });
  r.get("/federacion/estado", [f](marco::Contexto&) { return estado(*f); });
  return r;
}

}  // namespace federacion
