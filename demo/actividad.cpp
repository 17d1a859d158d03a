/*
 * Drives the background traffic each demo node receives: swarm workers posting periodic reports, a
 * swap maker on two nodes proposing hash-locked offers and later claiming them, a guardian
 * enrolment per node, and a signer loop alternating signed attestations and signed payment
 * webhooks. arrancar starts every loop as a detached coroutine on red.ioc, and all but the
 * guardian enrolment run forever. They share only the Red object (its clock, random helpers, chain
 * height and secrets) and report progress through anunciar.
 */
#include "actividad.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <ctime>
#include <deque>

#include "firmas.hpp"
#include "http_demo.hpp"
#include "marco/hash.hpp"

namespace demo::actividad {

namespace {

using json = nlohmann::json;

std::int64_t ahora() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A bech32-looking address of the network (hrp "kovr"), fixed per node and slot.
std::string direccion(std::size_t nodo, int n) {
  static constexpr char kAlfabeto[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  // The address is deterministic: the digest of node and slot picks each character, so the same
  // node and slot always give the same address, such as the guardian's slot 9 on every run.
  const auto d = marco::sha256("demo-direccion-" + std::to_string(nodo) + "-" + std::to_string(n));
  std::string s = "kovr1q";
  // 38 characters after the 6-character prefix give a 44-character address; i % d.size() wraps the
  // digest index once i passes the digest's length.
  for (std::size_t i = 0; i < 38; ++i) s += kAlfabeto[d[i % d.size()] % 32];
  return s;
}

// Anything over 14 bytes becomes its first 10 bytes, an ellipsis and its last 4, so a 44-character
// address prints as 15 visible characters; sizes are counted in bytes, not characters.
std::string corta(const std::string& s) { return s.size() > 14 ? s.substr(0, 10) + "…" + s.substr(s.size() - 4) : s; }

// No reply gives a null json and an unparseable body gives a discarded value (exceptions are off);
// neither is an object, so the callers' is_object checks treat both as failure.
json parsear(const std::optional<Recibida>& r) { return r ? json::parse(r->cuerpo, nullptr, false) : json(); }

std::string texto(const json& j, const char* k) {
  // Empty string when j is not an object, lacks k, or holds a non-string under k.
  return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
}

// --- swarm workers ----------------------------------------------------------------------------

struct Worker {
  const char* nombre;
  const char* tipo;
  int intervalo_s;
  int encendido_s = 0;  // > 0: reports for this long, then is silent for `apagado_s`, and again
  int apagado_s = 0;
  int desfase_s = 0;    // where in that cycle it starts
};

// Each pass works out whether the worker is in its silent phase, announces only when that phase
// changes, posts a report while active and then sleeps intervalo_s.
Tarea<void> trabajar(Red& red, std::size_t nodo, Worker w, int n) {
  const std::string desde = origen(Rol::worker, nodo, n);
  const std::string nombre = std::string(w.nombre) + "-" + kNodos[nodo].nombre;
  // Staggers start-up by slot: slot 0 waits 3 s, slot 1 waits 4 s.
  co_await dormir(std::chrono::seconds(3 + n));
  // Advances once per report attempted, so it does not grow while the worker is silent.
  std::uint64_t reportes = 0;
  bool callado = false;
  for (;;) {
    // The cycle position is (elapsed + desfase_s) mod (encendido_s + apagado_s), silent from
    // encendido_s on. For the GPU miner (120, 240, 100): t=0 gives 100, reporting; t=20 gives 120,
    // silent until t=260 wraps to 0. encendido_s of 0 never goes silent.
    const bool apagado = w.encendido_s > 0 && std::fmod(red.segundos() + w.desfase_s, w.encendido_s + w.apagado_s) >= w.encendido_s;
    if (apagado != callado) {
      callado = apagado;
      anunciar("[swarm " + std::string(kNodos[nodo].nombre) + "] " + nombre +
               (apagado ? " deja de reportar" : " vuelve a reportar"));
    }
    if (!apagado) {
      const json reporte = {
          {"nombre", nombre},
          {"tipo", w.tipo},
          {"intervalo_esperado_s", w.intervalo_s},
          {"estado", {{"reportes", ++reportes}, {"carga", std::round(red.uniforme(0.1, 0.9) * 100) / 100}}}};
      co_await pedir(desde, kNodos[nodo].servicio, "POST", "/swarm/reporte", reporte.dump());
    }
    co_await dormir(std::chrono::seconds(w.intervalo_s));
  }
}

// --- swap offers --------------------------------------------------------------------------------

struct Oferta {
  std::string preimagen;  // hex of 32 bytes
  double reclamar_en;     // seconds since the demo started
};

// One swap maker per node: proposes an offer, remembers it with a claim time 60 to 180 s ahead,
// then claims every remembered offer whose time has passed.
Tarea<void> intercambiar(Red& red, std::size_t nodo) {
  const std::string desde = origen(Rol::swaps, nodo);
  const std::uint16_t puerto = kNodos[nodo].servicio;
  const std::string etiqueta = std::string("[swaps ") + kNodos[nodo].nombre + "] ";
  std::deque<Oferta> abiertas;
  // Node 0 starts after 8 s, node 2 after 18 s.
  co_await dormir(std::chrono::seconds(8 + 5 * nodo));
  for (;;) {
    Oferta o{red.hex_azar(32), red.segundos() + red.uniforme(60, 180)};
    const auto bytes = *marco::desde_hex(o.preimagen);
    // The lock is the SHA-256 of the 32 raw bytes, not of their hex text; the claim later sends
    // the hex preimage, whose bytes hash to this value.
    const std::string hash = marco::sha256_hex(std::string(bytes.begin(), bytes.end()));
    const double kovr = std::round(red.uniforme(50, 5000));
    const json oferta = {{"hash", hash},
                         {"cadena_origen", "KOVR"},
                         {"cadena_destino", "BTC"},
                         {"cantidad_origen", kovr},
                         {"cantidad_destino", std::round(kovr * 0.0000041 * 1e8) / 1e8},
                         {"expira_bloque", red.altura + 288},
                         {"estado", "propuesto"}};
    const auto r = parsear(co_await pedir(desde, puerto, "POST", "/edge/htlc/proponer", oferta.dump()));
    // Only offers the node accepts are remembered for a claim; a rejected one is dropped.
    if (r.is_object() && r.value("ok", false)) {
      anunciar(etiqueta + "oferta " + hash.substr(0, 12) + "… propuesta: " + std::to_string(static_cast<int>(kovr)) +
               " KOVR -> BTC");
      // Offers nobody takes stay open in the registry; the maker forgets the oldest.
      if (abiertas.size() >= 12) abiertas.pop_front();
      abiertas.push_back(std::move(o));
    }
    for (auto it = abiertas.begin(); it != abiertas.end();) {
      if (it->reclamar_en > red.segundos()) {
        ++it;
        continue;
      }
      const std::string reclamo = json{{"preimagen", it->preimagen}}.dump();
      const auto c = parsear(co_await pedir(desde, puerto, "POST", "/edge/htlc/reclamar", reclamo));
      if (c.is_object() && c.value("ok", false))
        anunciar(etiqueta + "oferta " + texto(c, "hash").substr(0, 12) + "… reclamada: la preimagen es publica");
      // Each due offer is claimed once and forgotten whether or not the claim succeeds.
      it = abiertas.erase(it);
    }
    // The next proposal comes 40 to 70 s later.
    co_await dormir(std::chrono::milliseconds(static_cast<int>(red.uniforme(40, 70) * 1000)));
  }
}

// --- signer: attestations, webhooks, guardian -------------------------------------------------

Tarea<void> inscribir_guardian(Red& red, std::size_t nodo) {
  const std::string desde = origen(Rol::guardian, nodo);
  const std::string d = direccion(nodo, 9);
  // The guardian's proof is the hex HMAC-SHA256 of its address under the shared secret; the
  // reply's verificado field reports whether the node accepted that signature.
  const json cuerpo = {{"direccion", d}, {"firma", marco::hex(marco::hmac_sha256(red.secreto, d))}};
  // Up to 60 tries 5 s apart, about five minutes, which covers a node that starts late; it stops
  // at the first ok, and if none succeeds it ends without announcing.
  for (int intento = 0; intento < 60; ++intento) {
    co_await dormir(std::chrono::seconds(5));
    const auto r = parsear(co_await pedir(desde, kNodos[nodo].servicio, "POST", "/talvek/guardian", cuerpo.dump()));
    if (r.is_object() && r.value("ok", false)) {
      anunciar(std::string("[firmante] ") + kNodos[nodo].nombre + ": guardian " + corta(d) + " inscrito" +
               (r.value("verificado", false) ? ", firma verificada" : ", firma NO verificada"));
      co_return;
    }
  }
}

// Per node, forever: an attestation, a webhook 30 s later, then another 30 s, so about one of each
// a minute plus request time.
Tarea<void> firmar(Red& red, std::size_t nodo) {
  const Nodo& n = kNodos[nodo];
  const std::string desde = origen(Rol::firmante, nodo);
  const std::string etiqueta = std::string("[firmante] ") + n.nombre + ": ";
  std::string webhook_anterior;
  // Nodes start 15 s apart: 15, 30 and 45 s.
  co_await dormir(std::chrono::seconds(15 + 15 * nodo));
  for (int vuelta = 0;; ++vuelta) {
    // A signed attestation for the last minute; once the node credits it, its engine does too.
    Atestacion a{direccion(nodo, vuelta % 3),
                 static_cast<std::int64_t>(red.entero(1500, 9500)),
                 static_cast<std::int64_t>(red.entero(0, 6)),
                 ahora() - 60,
                 ahora(),
                 red.hex_azar(12)};
    // The body is signed over the text from mensaje_atestacion; the address rotates over three
    // slots with vuelta % 3.
    const std::string cuerpo = cuerpo_atestacion(a, red.secreto);
    const auto r = co_await pedir(desde, n.servicio, "POST", "/poi/submit", cuerpo);
    const json j = parsear(r);
    // The engine gets the identical body only after the node answers 200 with success true;
    // otherwise nothing goes to the engine.
    if (r && r->estado == 200 && j.is_object() && j.value("success", false)) {
      const auto m = parsear(co_await pedir(desde, n.motor, "POST", "/poi/submit", cuerpo));
      anunciar(etiqueta + "atestacion de " + corta(a.address) + " acreditada: " +
               json(j.value("nuvel_reward", 0.0)).dump() + " NUVEL; motor nuvel: " +
               (m.is_object() && m.value("success", false) ? "acreditada" : "sin respuesta"));
    } else {
      anunciar(etiqueta + "atestacion rechazada: " + (r ? std::to_string(r->estado) + " " + r->cuerpo : "sin respuesta"));
    }

    // Half a minute later, a signed payment webhook; every fourth one is a redelivery.
    co_await dormir(std::chrono::seconds(30));
    std::string evento = webhook_anterior;
    // On rounds 3, 7, 11 and so on, the previous event text is resent byte for byte, with the same
    // id and creado, so its signature is identical; round 3 repeats round 2's event. The empty
    // check covers having no earlier event.
    if (vuelta % 4 != 3 || evento.empty()) {
      evento = json{{"id", "evt_" + std::string(n.nombre) + "_" + red.hex_azar(6)},
                    {"tipo", "pago.confirmado"},
                    {"moneda", "BTC"},
                    {"monto", std::round(red.uniforme(0.0001, 0.02) * 1e8) / 1e8},
                    {"creado", ahora()}}
                   .dump();
    }
    webhook_anterior = evento;
    const Cabeceras firma = {{"X-Webhook-Signature", firma_webhook(evento, red.secreto_webhook)}};
    const auto w = parsear(co_await pedir(desde, n.servicio, "POST", "/webhook", evento, firma));
    // The event is parsed back from its own text to get its id for the log line.
    anunciar(etiqueta + "webhook " + texto(json::parse(evento), "id") + ": " +
             (w.is_object() ? texto(w, "nota") : std::string("sin respuesta")));
    co_await dormir(std::chrono::seconds(30));
  }
}

}  // namespace

// Each node gets workers in slots 0 and 1 (norte's slot 1 is the intermittent GPU miner, the
// others an indexer), a guardian enrolment and a signer; swap makers run only for nodes 0 and 2.
void arrancar(Red& red) {
  using boost::asio::co_spawn;
  using boost::asio::detached;
  for (std::size_t i = 0; i < kNodos.size(); ++i) {
    co_spawn(red.ioc, trabajar(red, i, Worker{"sensor-xdp", "sensor", 20}, 0), detached);
    // norte's GPU miner reports for its first 20 s, keeps quiet for 4 minutes, reports for 2,
    // and so on: the operator sees a silent worker.
    if (i == 1) co_spawn(red.ioc, trabajar(red, i, Worker{"minero-gpu", "minero", 10, 120, 240, 100}, 1), detached);
    if (i != 1) co_spawn(red.ioc, trabajar(red, i, Worker{"indexador", "indexador", 15}, 1), detached);
    co_spawn(red.ioc, inscribir_guardian(red, i), detached);
    co_spawn(red.ioc, firmar(red, i), detached);
  }
  co_spawn(red.ioc, intercambiar(red, 0), detached);
  co_spawn(red.ioc, intercambiar(red, 2), detached);
}

}  // namespace demo::actividad
