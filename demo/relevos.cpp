/*
 * Runs one relay coroutine per node on the shared event loop. After a staggered start, each relay
 * reads its node's live view every 30 s, turns each entry into a federated record with federada,
 * and posts the batch and a summary pulse to the two other nodes. It then logs which peers
 * answered and reports itself to its own node's swarm endpoint. federada only maps one entry to
 * one record.
 */
#include "relevos.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http_demo.hpp"

namespace demo::relevos {

namespace {

using json = nlohmann::json;

Tarea<void> relevar(std::size_t i) {
  const Nodo& nodo = kNodos[i];
  // The first pass waits 20 s plus 3 s per node index: 20 s for seed, 23 s for norte and 26 s for
  // sur.
  const std::string desde = origen(Rol::relevo, i);
  // First pass once the node has had time to receive its first records.
  co_await dormir(std::chrono::seconds(20 + 3 * i));
  for (;;) {
    auto vista = co_await pedir(desde, nodo.servicio, "GET", "/amenazas/vivas");
    // A failed request, a status other than 200 or an unparsable body all become null JSON, which
    // skips this round's send.
    const json v = vista && vista->estado == 200 ? json::parse(vista->cuerpo, nullptr, false) : json();
    if (v.is_object() && v.contains("amenazas") && v["amenazas"].is_array() && !v["amenazas"].empty()) {
      json lote = {{"nodo", nodo.nombre}, {"amenazas", json::array()}};
      json ips = json::array();
      std::uint64_t sondeos = 0, barridos = 0;
      for (const auto& e : v["amenazas"]) {
        lote["amenazas"].push_back(federada(e, nodo.nombre));
        ips.push_back(e.value("ip", std::string()));
        sondeos += e.value("sondeos", std::uint64_t{0});
        // The pulse counts a sweep at three or more distinct ports, while federada classifies by
        // the length of the ports list.
        if (e.value("puertos_distintos", std::uint64_t{0}) >= 3) ++barridos;
      }
      const json pulso = {{"nodo", nodo.nombre}, {"ips", ips}, {"sondeos", sondeos}, {"barridos", barridos}};
      std::string destinos;
      for (std::size_t j = 0; j < kNodos.size(); ++j) {
        if (j == i) continue;
        auto f = co_await pedir(desde, kNodos[j].servicio, "POST", "/federacion/amenazas", lote.dump());
        auto p = co_await pedir(desde, kNodos[j].servicio, "POST", "/malla/pulso", pulso.dump());
        // A peer is marked "sin respuesta" unless both posts returned 200; nothing is retried
        // before the next round.
        destinos += std::string(destinos.empty() ? "" : ", ") + kNodos[j].nombre +
                    (f && f->estado == 200 && p && p->estado == 200 ? "" : " (sin respuesta)");
      }
      anunciar(std::string("[relevo] ") + nodo.nombre + " -> " + destinos + ": " + std::to_string(ips.size()) +
               " direcciones, " + std::to_string(sondeos) + " sondeos");
      // The relay is a worker of its node's swarm.
      const json reporte = {{"nombre", std::string("relevo-") + nodo.nombre},
                            {"tipo", "relevo"},
                            {"intervalo_esperado_s", 30},
                            {"estado", {{"direcciones", ips.size()}, {"destinos", 2}}}};
      co_await pedir(desde, nodo.servicio, "POST", "/swarm/reporte", reporte.dump());
    }
    co_await dormir(std::chrono::seconds(30));
  }
}

}  // namespace

json federada(const json& e, const std::string& nodo) {
  const auto puertos = e.value("puertos", json::array());
  const auto sondeos = e.value("sondeos", std::uint64_t{0});
  const auto ttl = e.value("ttl", 0);
  // With 2 ports and 11 probes an entry is "sondeo insistente"; 3 ports make it a sweep whatever
  // the probe count.
  const char* clasificacion =
      puertos.size() >= 3 ? "barrido de puertos" : sondeos >= 11 ? "sondeo insistente" : "sondeo aislado";
  // A TTL of 52 gives linux/unix, 116 gives windows and 243 gives red/router; a missing ttl reads
  // as 0, so linux/unix.
  const char* so = ttl <= 100 ? "linux/unix" : ttl <= 200 ? "windows" : "red/router";
  return {{"ip", e.value("ip", std::string())},
          {"clasificacion", clasificacion},
          {"sondeos", sondeos},
          {"puertos", puertos},
          {"flags_tcp", e.value("flags_tcp", json::array())},
          {"ttl", ttl},
          {"so_probable", so},
          {"visto_en", json::array({nodo})},
          {"primer_visto", e.value("primer_visto", std::int64_t{0})},
          {"ultimo_visto", e.value("ultimo_visto", std::int64_t{0})}};
}

void arrancar(Red& red) {
  for (std::size_t i = 0; i < kNodos.size(); ++i)
    boost::asio::co_spawn(red.ioc, relevar(i), boost::asio::detached);
}

}  // namespace demo::relevos
