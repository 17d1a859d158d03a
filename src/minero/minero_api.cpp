/*
 * Turns a JSON body into a search request, runs it through minero::minar on the blocking pool, and
 * answers with a JSON object. leer_peticion gives every key a default, so any body yields a
 * runnable request. The minar handler reads the body first, then waits for one of EstadoMinero's
 * search slots, runs the search, releases the slot and replies. The info body is built once at
 * construction and then served unchanged. router binds both handlers to one shared EstadoMinero.
 */
#include "minero/minero_api.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "marco/json.hpp"
#include "marco/pool.hpp"
#include "marco/runtime.hpp"
#include "marco/tiempo.hpp"

namespace minero_api {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;

namespace {

// Through the frame's checked conversions: a JSON integer without fraction or exponent in the
// target's range; anything else (a float, a number beyond 64 bits, another type) is absent.
template <class T>
std::optional<T> leer(const json& v) {
  T valor{};
  if (marco::json::convertir(v, valor)) return std::nullopt;
  return valor;
}

// Null for a body that is not an object (array, string, number, null) as well as for a missing
// key, so leer_peticion treats both cases as absent.
const json* miembro(const json& cuerpo, const char* clave) {
  if (!cuerpo.is_object()) return nullptr;
  auto it = cuerpo.find(clave);
  return it == cuerpo.end() ? nullptr : &*it;
}

template <class T>
std::optional<T> leer(const json& cuerpo, const char* clave) {
  const json* v = miembro(cuerpo, clave);
  return v ? leer<T>(*v) : std::nullopt;
}

// A JSON integer >= 0 (-0 included).
std::optional<std::uint64_t> no_negativo(const json& cuerpo, const char* clave) {
  return leer<std::uint64_t>(cuerpo, clave);
}

}  // namespace

std::optional<std::uint32_t> leer_bits(std::string_view t) {
  // Only one leading '+' is dropped; a second '+' or a '-' still fails in from_chars. A lone '+'
  // leaves an empty view, which is rejected below.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint32_t v = 0;
  const char* fin = t.data() + t.size();
  // Hex digits of either case only (no sign, no "0x"); too big for 32 bits is out of range.
  const auto [p, ec] = std::from_chars(t.data(), fin, v, 16);
  // p != fin rejects trailing text, so '1d00ffffz' gives nothing rather than its valid prefix.
  if (t.empty() || ec != std::errc{} || p != fin) return std::nullopt;
  return v;
}

// An 8-CPU affinity mask gives 8, and a 128-CPU mask gives 64, the most threads minero::minar will
// start.
unsigned hilos_disponibles() { return std::min(marco::cpus_de_afinidad().value_or(4), 64u); }

PeticionMinar leer_peticion(const json& cuerpo, std::int64_t ahora, unsigned hilos_por_defecto) {
  PeticionMinar p;
  minero::Cabecera& c = p.cabecera;
  const std::string ceros(64, '0');

  c.version = 1;
  // Only the low 32 bits of the int64 survive: 4294967297 becomes version 1, and -1 stays -1.
  if (auto n = leer<std::int64_t>(cuerpo, "version")) c.version = static_cast<std::int32_t>(static_cast<std::uint32_t>(*n));
  c.hash_previo = leer<std::string>(cuerpo, "hash_previo").value_or(ceros);
  c.merkle_root = leer<std::string>(cuerpo, "merkle_root").value_or(ceros);
  c.tiempo = static_cast<std::uint32_t>(no_negativo(cuerpo, "tiempo").value_or(static_cast<std::uint64_t>(ahora)));
  // Kept when "bits" is absent, is not a string, or is not valid hex for leer_bits.
  c.bits = 0x1d00ffff;
  if (auto b = leer<std::string>(cuerpo, "bits"))
    if (auto v = leer_bits(*b)) c.bits = *v;
  c.nonce = 0;

  // Cut to the low 32 bits and read as signed: 2^31 and above arrive negative.
  p.karma_score = static_cast<std::int32_t>(static_cast<std::uint32_t>(no_negativo(cuerpo, "karma_score").value_or(0)));
  p.nuvel_quemado = no_negativo(cuerpo, "nuvel_quemado").value_or(0);
  p.edad_bloques = static_cast<std::uint32_t>(no_negativo(cuerpo, "edad_bloques").value_or(0));
  // An explicit 0 becomes 1 and anything above 64 becomes 64; without the key, the caller's
  // default is clamped to the same range.
  if (auto h = no_negativo(cuerpo, "hilos"))
    p.hilos = static_cast<unsigned>(std::clamp<std::uint64_t>(*h, 1, 64));
  else
    p.hilos = std::clamp(hilos_por_defecto, 1u, 64u);
  // Defaults to 30 seconds and is capped at 300, so one request cannot hold a search slot longer
  // than that. A value of 0 is kept, and minero::recorrer then stops at its first look at the
  // clock.
  p.limite_s = static_cast<std::uint32_t>(std::min<std::uint64_t>(no_negativo(cuerpo, "limite_s").value_or(30), 300));
  return p;
}

json info_json(const std::string& nodo_rpc) {
  return json{
      {"algoritmo", "Proof of Karma"},
      {"aviso", "los bloques actuales llevan nonce=0, es decir NADIE busco; por eso no pasan la validacion PoK"},
      {"hash", "SHA3-256( SHA3-256(cabecera 80B) || commitment )"},
      {"nodo_rpc", nodo_rpc},
      {"objetivo_efectivo",
       {{"hellish_o_score_negativo", "objetivo / 2 (mas dificil)"},
        {"hybrid_soul", "bloqueado"},
        {"normal", "objetivo * (1 + karma_score/20000), tope 1,5x"}}},
      {"por_que_nonce_108", "reduce el espacio de busqueda a 1/108: probar nonces que no lo cumplen es tiempo tirado"},
      {"restriccion_nonce", "multiplo de 108 (IsTalvekNonce)"},
  };
}

json respuesta(const std::optional<minero::Hallazgo>& h) {
  if (!h)
    return json{{"error", "sin solucion en el tiempo dado"},
                {"ok", false},
                {"sugerencia", "subir limite_s, aflojar bits o aumentar karma_score"}};
  // talvek_nonce is true for any find from minero::minar, because every candidate it tries is 108
  // times an index.
  return json{
      {"hash", h->hash},
      {"hashes_por_s", h->hashes_por_s},
      {"intentos", h->intentos},
      {"nonce", h->nonce},
      {"ok", true},
      {"segundos", h->segundos},
      {"siguiente", "enviar el bloque con submitblock"},
      {"talvek_nonce", h->nonce % minero::kMultiploNonce == 0},
  };
}

// info is built from the nodo_rpc member, which must stay declared before info so that it is
// initialised first. A count of 0 becomes 1 slot.
EstadoMinero::EstadoMinero(std::string rpc, unsigned n_busquedas)
    : nodo_rpc(std::move(rpc)),
      info(marco::serializar_una_vez(info_json(nodo_rpc))),
      busquedas(std::max(n_busquedas, 1u)) {}

Respuesta info(const EstadoMinero& e) { return marco::responder_fijo(e.info); }

Tarea<Respuesta> minar(EstadoMinero& e, const marco::json::Documento& cuerpo) {
  // Read before waiting: the default "tiempo" is the request's own time.
  const unsigned cpus = hilos_disponibles();
  const PeticionMinar p = leer_peticion(cuerpo.valor, marco::ahora_unix(), cpus);
  // Waits here without holding a thread until a slot is free; the turn is then held across the
  // pool work.
  auto turno = co_await e.busquedas.adquirir();
  std::optional<minero::Hallazgo> h;
  try {
    // Capturing p and h by reference holds because the coroutine frame stays alive until this
    // await resumes.
    co_await marco::en_pool([&p, &h, cpus] {
      // As many threads hashing at once as there are CPUs: the run queues stay short.
      const minero::Opciones o{minero::keccak::mejor(), true, cpus};
      h = minero::minar(p.cabecera, p.karma_score, p.nuvel_quemado, p.edad_bloques, p.hilos, p.limite_s, o);
    });
  } catch (...) {
    h.reset();  // a search that ended abnormally reports no find
  }
  // Released before the reply is serialised, so the next queued request can start as early as
  // possible.
  turno.soltar();
  co_return marco::responder_json(respuesta(h));
}

marco::Router router(std::shared_ptr<EstadoMinero> e) {
  marco::Router r;
  // Each lambda holds its own copy of e, which keeps the state alive for as long as the router's
  // routes exist.
  r.get("/minero/info", [e](marco::Contexto&) { return info(*e); });
  // Only the members leer_peticion reads are built.
  r.post_json("/minero/minar",
              marco::json::Forma::de_ruta(marco::json::Forma::registro(
                  {"version", "hash_previo", "merkle_root", "tiempo", "bits", "karma_score", "nuvel_quemado",
                   "edad_bloques", "hilos", "limite_s"})),
              [e](marco::Contexto& c) { return minar(*e, *c.documento); });
  return r;
}

}  // namespace minero_api
