/*
 * Keeps a board of hash-locked swap offers, keyed by lower-case hash, behind a single lock. A
 * proposal is validated and then stored as "propuesto". A claim hashes the preimage, finds the
 * offer by that digest and marks it "reclamado". guardar and reclamar_en keep the abiertos counter
 * in step with these states. Each offer's JSON entry is written when it is stored, with a cut
 * where the age is spliced in at list time. The list itself is assembled from a one-time template
 * and the stored entries.
 */
#include "swaps/edge_htlc.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "marco/ascii.hpp"
#include "marco/hash.hpp"
#include "marco/json.hpp"
#include "marco/objeto_json.hpp"
#include "marco/texto_json.hpp"
#include "marco/tiempo.hpp"

namespace edge_htlc {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;

namespace {

// guardar and reclamar_en compare state against these two values to adjust abiertos.
constexpr std::string_view kPropuesto = "propuesto";
constexpr std::string_view kReclamado = "reclamado";

// The list entry of an offer, keys in byte order; "edad_s", the only member that changes with
// time, goes in at the cut.
marco::EntradaCortada entrada_de(const Swap& s) {
  // Keys are written in byte order. "par" joins the two chains with " -> ".
  marco::EntradaCortada e;
  marco::json::Objeto o(e.texto);
  o.real("cantidad_destino", s.cantidad_destino).real("cantidad_origen", s.cantidad_origen);
  o.clave("edad_s");
  // corte marks the offset just after the "edad_s" key, which is where the listing writes the age.
  e.corte = e.texto.size();
  o.texto("estado", s.estado)
      .entero("expira_bloque", s.expira_bloque)
      .texto("hash", s.hash)
      .texto("par", s.cadena_origen + " -> " + s.cadena_destino)
      .valor("preimagen", s.preimagen);
  o.cerrar();
  return e;
}

// The members of the list around "abiertos" and the array, written once.
struct Plantilla {
  std::string tras_total_antes_swaps;  // "como_funciona" .. "sin_custodia", then "swaps":[
  std::string tras_swaps;              // ],"total":
  std::string final;                   // "ventanas" and the closing brace
};

const Plantilla& plantilla() {
  // This is built only once, on first use; C++ makes the initialisation of a function-local static
  // safe under concurrent first calls.
  static const Plantilla p = [] {
    Plantilla p;
    const json medio{
        {"como_funciona",
         "el mismo hash SHA-256 bloquea fondos en las dos cadenas; quien cobra revela la preimagen y la otra "
         "parte la lee on-chain para cobrar al otro lado"},
        {"producto", "Atomic Swap KOVR <-> BTC"},
        {"sin_custodia", true},
    };
    std::string m = marco::json::escribir(medio);  // {"como_funciona":..,"sin_custodia":true}
    // The writer produces "{...}". Turning both braces into commas makes a fragment that sits
    // between "abiertos":N and "swaps". Byte order still holds, since como_funciona, producto and
    // sin_custodia all sort after abiertos and before swaps.
    m.front() = ',';
    m.back() = ',';
    p.tras_total_antes_swaps = m + "\"swaps\":[";
    p.tras_swaps = "],\"total\":";
    const json ventanas{
        {"emisor_bloques", 288},
        {"razon", "la del emisor es mas larga: si expirara antes, el receptor podria cobrar y dejarlo sin reembolso"},
        {"receptor_bloques", 144},
    };
    // "ventanas" sorts after "total", so the whole document keeps its keys ascending.
    p.final = ",\"ventanas\":" + marco::json::escribir(ventanas) + "}";
    return p;
  }();
  return p;
}


// Every rejection carries the error text with "ok" set to false.
Respuesta rechazo(std::string texto) { return marco::responder_json(json{{"error", std::move(texto)}, {"ok", false}}); }

}  // namespace

// The nine names follow the field order of Swap. Only creado_en and preimagen may be absent, and
// the first fault that l.fin reports becomes the failure text.
marco::Resultado<Swap> leer_swap(const json& valor, const marco::json::Documento& doc) {
  Swap s;
  marco::json::LectorRegistro l(valor, doc, "struct Swap",
                                {"hash", "cadena_origen", "cadena_destino", "cantidad_origen", "cantidad_destino",
                                 "expira_bloque", "estado", "creado_en", "preimagen"});
  l.campo(0, s.hash).campo(1, s.cadena_origen).campo(2, s.cadena_destino).campo(3, s.cantidad_origen);
  l.campo(4, s.cantidad_destino).campo(5, s.expira_bloque).campo(6, s.estado);
  l.campo(7, s.creado_en, /*opcional=*/true).campo(8, s.preimagen, /*opcional=*/true);
  if (auto e = l.fin()) return marco::Fallo{e->texto()};
  return s;
}

// Both conditions must hold: 63 characters fail on length, and 64 characters that desde_hex
// rejects fail on content.
bool es_hash_hex(std::string_view texto) {
  return texto.size() == 64 && marco::desde_hex(texto).has_value();
}

// Hex decoding is tried first, so "abcd" hashes two bytes while "xyz" hashes its own three
// characters.
std::string hash_de_preimagen(std::string_view preimagen) {
  if (auto bytes = marco::desde_hex(preimagen))
    return marco::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  return marco::sha256_hex(preimagen);
}

// abiertos grows for a new hash or when a claimed offer is proposed again, but not when an open
// offer is replaced. Proposing X gives 1, proposing X again keeps 1, claiming gives 0, and
// proposing again gives 1.
void guardar(Tablero& t, Swap s) {
  const Swap* antes = t.buscar(s.hash);
  if (!antes || antes->estado != kPropuesto) ++t.abiertos;
  marco::EntradaCortada e = entrada_de(s);
  // The key is copied here because s is moved away on the next line.
  const std::string hash = s.hash;
  t.ofertas.guardar(hash, std::move(s), std::move(e));
}

// Claiming an offer that is already claimed still succeeds: the counter is left alone and the
// stored preimage is replaced.
bool reclamar_en(Tablero& t, const std::string& hash, const std::string& preimagen) {
  const Swap* antes = t.buscar(hash);
  if (!antes) return false;
  Swap s = *antes;
  if (s.estado == kPropuesto) --t.abiertos;
  s.estado = kReclamado;
  s.preimagen = preimagen;
  marco::EntradaCortada e = entrada_de(s);
  t.ofertas.guardar(hash, std::move(s), std::move(e));
  return true;
}

std::string listar_texto(const Tablero& t, std::int64_t ahora) {
  const Plantilla& p = plantilla();
  std::string out;
  // The reservation covers the fixed text, the stored entries and 22 bytes per offer for its age
  // number.
  out.reserve(256 + p.tras_total_antes_swaps.size() + p.final.size() + t.ofertas.bytes() + t.ofertas.size() * 22);
  out += "{\"abiertos\":";
  marco::texto_json::entero(out, t.abiertos);
  out += p.tras_total_antes_swaps;
  // At each entry's cut, the callback writes the age in seconds, ahora minus creado_en.
  t.ofertas.listar(out, [ahora](std::string& s, const Swap& o) { marco::texto_json::entero(s, ahora - o.creado_en); });
  out += p.tras_swaps;
  // total counts every stored offer, claimed ones included.
  marco::texto_json::entero(out, static_cast<std::uint64_t>(t.ofertas.size()));
  out += p.final;
  return out;
}

Tarea<Cuentas> RegistroHtlc::contar() {
  // contar first tries the lock without waiting and awaits it only when that try fails.
  auto t = tablero.intentar();
  if (!t) t.emplace(co_await tablero.bloquear());
  co_return Cuentas{(*t)->abiertos, (*t)->ofertas.size()};
}

// Any estado, preimagen or creado_en sent by the client is overwritten here. Validation is done
// before the lock is taken.
Tarea<Respuesta> proponer(RegistroHtlc& r, const marco::json::Documento& cuerpo) {
  auto leido = leer_swap(cuerpo.valor, cuerpo);
  if (!leido.ok()) co_return rechazo("swap invalido: " + leido.error());
  Swap s = std::move(*leido);
  if (!es_hash_hex(s.hash)) co_return rechazo("hash debe ser SHA-256 en hex (64 caracteres)");
  // Claims look up the lower-case digest, so the key is kept in lower case.
  s.hash = marco::en_minusculas(s.hash);
  s.estado = kPropuesto;
  s.preimagen.reset();
  s.creado_en = marco::ahora_unix();
  std::string hash = s.hash;
  {
    auto t = co_await r.tablero.bloquear();
    guardar(*t, std::move(s));
  }
  co_return marco::responder_json(json{{"estado", kPropuesto},
                                       {"hash", std::move(hash)},
                                       {"ok", true},
                                       {"siguiente", "la contraparte bloquea su lado con el MISMO hash"}});
}

// The preimage must be a non-empty string. Its digest is computed outside the lock, and the lock
// is held only for the lookup and update.
Tarea<Respuesta> reclamar(RegistroHtlc& r, const marco::json::Documento& cuerpo) {
  const json& v = cuerpo.valor;
  const json* preimagen = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("preimagen"); it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      preimagen = &*it;
  }
  if (!preimagen) co_return rechazo("falta la preimagen");
  const std::string& texto = preimagen->get_ref<const std::string&>();
  std::string h = hash_de_preimagen(texto);
  {
    auto t = co_await r.tablero.bloquear();
    if (!reclamar_en(*t, h, texto)) co_return rechazo("ninguna oferta usa ese hash");
  }
  co_return marco::responder_json(json{{"aviso", "la preimagen es ahora publica: la contraparte puede cobrar su lado con ella"},
                                       {"estado", kReclamado},
                                       {"hash", std::move(h)},
                                       {"ok", true}});
}

Tarea<Respuesta> listar(RegistroHtlc& r) {
  // The time is read before waiting for the lock, so ages are measured from when the request
  // arrived.
  const std::int64_t ahora = marco::ahora_unix();
  std::string cuerpo;
  {
    auto t = co_await r.tablero.bloquear();
    cuerpo = listar_texto(*t, ahora);
  }
  co_return marco::responder_texto_json(std::move(cuerpo));
}

marco::Router router(std::shared_ptr<RegistroHtlc> r) {
  marco::Router rt;
  rt.get("/edge/htlc", [r](marco::Contexto&) { return listar(*r); });
  // Only the members the handlers read are built (a Swap's fields are all scalars).
  using marco::json::Forma;
  // The shape names the same nine members that leer_swap reads, while the claim route builds only
  // "preimagen".
  rt.post_json("/edge/htlc/proponer",
               Forma::de_ruta(Forma::registro({"hash", "cadena_origen", "cadena_destino", "cantidad_origen",
                                               "cantidad_destino", "expira_bloque", "estado", "creado_en", "preimagen"})),
               [r](marco::Contexto& c) { return proponer(*r, *c.documento); });
  rt.post_json("/edge/htlc/reclamar", Forma::de_ruta(Forma::registro({"preimagen"})),
               [r](marco::Contexto& c) { return reclamar(*r, *c.documento); });
  return rt;
}

}  // namespace edge_htlc
