// libFuzzer target: the readers of every posted record, each followed by the code that stores
// what it read and writes it back. The first byte picks the reader ('0' to '8' in the seeds),
// the rest is the body. Whatever a reader accepts must store without a crash, and every text
// the service writes by hand from it must read back as JSON.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "amenazas/federacion.hpp"
#include "amenazas/malla.hpp"
#include "amenazas/vivazadevizo.hpp"
#include "cadena/estado.hpp"
#include "contribuidores/contribuidores.hpp"
#include "marco/json.hpp"
#include "minero/minero_api.hpp"
#include "swaps/edge_htlc.hpp"
#include "swaps/swarm.hpp"

namespace {

namespace mj = marco::json;

constexpr std::int64_t kAhora = 1'700'000'000;

void exigir(bool condicion, const char* que, std::string_view texto = {}) {
  if (condicion) return;
  std::fprintf(stderr, "%s: %.*s\n", que, static_cast<int>(texto.size()), texto.data());
  std::abort();
}

void exigir_json(std::string_view texto, const char* que) { exigir(mj::parsear(texto).ok(), que, texto); }

// Runs a handler to its end on a private loop, as the server would.
marco::Respuesta correr(marco::Tarea<marco::Respuesta> tarea) {
  boost::asio::io_context ioc;
  marco::Respuesta r;
  boost::asio::co_spawn(ioc, std::move(tarea), [&r](std::exception_ptr e, marco::Respuesta v) {
    exigir(!e, "a handler threw");
    r = std::move(v);
  });
  ioc.run();
  return r;
}

void lote_federado(const mj::Documento& doc) {
  auto lote = federacion::leer_lote(doc);
  if (!lote.ok()) return;
  federacion::Tabla tabla;
  federacion::incorporar(tabla, std::move(*lote));
  federacion::recortar(tabla);
  exigir_json(federacion::publicar(tabla), "publicar");
  const std::string almacen = federacion::escribir_almacen(tabla);
  auto leida = federacion::leer_almacen(almacen);
  exigir(leida.ok(), "the store written does not load", almacen);
  // The table is unordered: the same records may be written in another order.
  exigir(mj::parsear(federacion::escribir_almacen(*leida))->valor == mj::parsear(almacen)->valor,
         "the store changed on reload", almacen);
}

void worker(const mj::Documento& doc) {
  auto w = swarm::leer_worker(doc.valor, doc);
  if (!w.ok()) return;
  swarm::Enjambre e;
  swarm::registrar_reporte(e, *w, kAhora);
  swarm::registrar_reporte(e, std::move(*w), kAhora + 1);
  exigir_json(swarm::vista_texto(e, 0, kAhora + 2), "vista_texto");
}

void htlc_externo(const mj::Documento& doc) {
  auto h = swarm::preparar_htlc(doc.valor, kAhora);
  if (!h) return;
  swarm::TableroHtlc t;
  t.guardar(h->first, std::move(h->second));
  exigir_json(swarm::htlc_lista_texto(t, kAhora + 5), "htlc_lista_texto");
}

void alta_contribuidor(const mj::Documento& doc) {
  auto p = contribuidores::leer_peticion(doc);
  if (!p.ok()) return;
  const contribuidores::Binarios publicados = {{"velmora-node-x86_64", std::string(64, 'a')}};
  (void)contribuidores::rechazo_hash(publicados, *p);
}

// A proposal, then a claim with the same body, through the handlers themselves.
void swap(const mj::Documento& doc) {
  edge_htlc::RegistroHtlc r;
  const marco::Respuesta propuesta = correr(edge_htlc::proponer(r, doc));
  exigir_json(propuesta.cuerpo, "proponer");
  const marco::Respuesta reclamo = correr(edge_htlc::reclamar(r, doc));
  exigir_json(reclamo.cuerpo, "reclamar");
  exigir_json(correr(edge_htlc::listar(r)).cuerpo_vista(), "listar");
}

void atestacion(const mj::Documento& doc) {
  cadena::Atestacion a;
  const mj::Json* registro = &doc.valor;
  if (doc.valor.is_object())
    if (auto it = doc.valor.find("attestation"); it != doc.valor.end()) registro = &*it;
  if (!cadena::leer_atestacion(*registro, doc, a)) (void)cadena::mensaje_firmado(a);
}

void peticion_minero(const mj::Documento& doc) {
  const auto p = minero_api::leer_peticion(doc.valor, kAhora, 2);
  exigir(p.hilos >= 1 && p.hilos <= 64 && p.limite_s <= 300, "miner request out of range");
  if (doc.valor.is_object())
    if (auto it = doc.valor.find("bits"); it != doc.valor.end() && it->is_string())
      (void)minero_api::leer_bits(it->get_ref<const std::string&>());
}

// The pulse reader reads the body text itself (it never builds a document).
void pulso(std::string_view cuerpo) {
  const auto l = malla::leer_pulso(cuerpo);
  exigir(l.malformado || l.pulso.ips == l.ips.size(), "pulse address count");
}

void guardian(const mj::Documento& doc) {
  vivazadevizo::Escudo e("secreto");
  exigir_json(correr(vivazadevizo::inscribir(e, doc)).cuerpo, "inscribir");
}

using Lector = void (*)(const mj::Documento&);
constexpr Lector kLectores[] = {lote_federado, worker,  htlc_externo,    alta_contribuidor, swap,
                                atestacion,    nullptr, peticion_minero, guardian};  // nullptr: the pulse

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  if (n == 0) return 0;
  constexpr std::size_t kCuantos = sizeof kLectores / sizeof kLectores[0];
  // The seeds start with a digit: '0' is the first reader.
  const Lector lector = kLectores[static_cast<std::uint8_t>(datos[0] - '0') % kCuantos];
  const std::string_view cuerpo(reinterpret_cast<const char*>(datos) + 1, n - 1);
  if (lector == nullptr) {
    pulso(cuerpo);
    return 0;
  }
  auto doc = mj::parsear(cuerpo);
  if (doc.ok()) lector(*doc);
  return 0;
}
