/*
 * Simulates the chain node beside each service. One block loop raises the shared height and
 * publishes to every neighbour, one transaction loop per neighbour publishes raw transactions, and
 * a mempool loop moves each queue toward its phase-dependent target once a second. The JSON-RPC
 * handler reads that height and queue, so its answers drift with the loops. arrancar binds every
 * socket before spawning the loops, all on the single red.ioc.
 */
#include "cadena.hpp"

#include <zmq.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <stdexcept>


namespace demo::cadena {

namespace {

using json = nlohmann::json;

// A cycle of 10 minutes: 4 of congestion, 6 calm.
constexpr double kCiclo = 600, kCongestion = 240;

void* publicador(Red& red, std::uint16_t puerto) {
  void* s = zmq_socket(red.zmq, ZMQ_PUB);
  // LINGER 0 lets the socket close without waiting to deliver queued messages.
  int cero = 0;
  zmq_setsockopt(s, ZMQ_LINGER, &cero, sizeof cero);
  const std::string punto = "tcp://127.0.0.1:" + std::to_string(puerto);
  if (!s || zmq_bind(s, punto.c_str()) != 0)
    throw std::runtime_error(punto + ": " + zmq_strerror(zmq_errno()));
  return s;
}

void publicar(void* socket, std::uint32_t& secuencia, const std::string& tema, const std::string& cuerpo) {
  // Post-increment: the first message carries 0 and the count wraps after 2^32; bytes go least
  // significant first, so 0x01020304 is sent as 04 03 02 01.
  const std::uint32_t n = secuencia++;
  const unsigned char seq[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  // Three parts of one multipart message; DONTWAIT keeps a publish from blocking the event loop.
  zmq_send(socket, tema.data(), tema.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT);
  zmq_send(socket, cuerpo.data(), cuerpo.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT);
  zmq_send(socket, seq, sizeof seq, ZMQ_DONTWAIT);
}

std::string bytes_azar(Red& red, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(red.entero(0, 255));
  return s;
}

Tarea<void> bloques(Red& red) {
  for (;;) {
    // A block every 4 to 8 s.
    co_await dormir(std::chrono::milliseconds(static_cast<int>(red.uniforme(4000, 8000))));
    ++red.altura;
    // A block hash of this chain's difficulty: four zero bytes first.
    const std::string hash = std::string(4, '\0') + bytes_azar(red, 28);
    for (auto& v : red.vecinos) {
      publicar(v.pub_bloques, v.seq_bloques, "hashblock", hash);
      // Each block removes 5 to 10 percent of every mempool, never going below 50.
      v.mempool = std::max(50.0, v.mempool * red.uniforme(0.90, 0.95));  // the block takes its share
    }
  }
}

Tarea<void> transacciones(Red& red, Vecinos& v) {
  for (;;) {
    // About one transaction every two seconds on each feed.
    const double espera = -std::log(1.0 - red.uniforme(0.0, 0.999)) * 2.0;
    co_await dormir(std::chrono::milliseconds(static_cast<int>(espera * 1000)));
    // A raw transaction: version 2, then inputs, outputs and witnesses as opaque bytes.
    std::string tx("\x02\x00\x00\x00", 4);
    // 180 to 420 random bytes follow the 4-byte version.
    tx += bytes_azar(red, red.entero(180, 420));
    publicar(v.pub_tx, v.seq_tx, "rawtx", tx);
  }
}

Tarea<void> mempools(Red& red) {
  for (;;) {
    co_await dormir(std::chrono::seconds(1));
    const double t = red.segundos();
    for (auto& v : red.vecinos) {
      // Closes 5 percent of the gap each second, plus noise of up to 60 either way: from 1450
      // toward 9200 it rises by about 387.
      v.mempool += (mempool_objetivo(v, t) - v.mempool) * 0.05 + red.uniforme(-60, 60);
      v.mempool = std::max(50.0, v.mempool);
    }
  }
}

json resultado_rpc(Red& red, const Vecinos& v, const std::string& metodo) {
  if (metodo == "getblockcount") return red.altura;
  if (metodo == "getmempoolinfo") {
    const auto size = static_cast<std::uint64_t>(v.mempool);
    // bytes and usage are fixed multiples of the count: 1000 transactions report 372000 bytes.
    return {{"loaded", true},       {"size", size},          {"bytes", size * 372},
            {"usage", size * 1150}, {"maxmempool", 300000000}, {"mempoolminfee", 0.00001},
            {"minrelaytxfee", 0.00001}};
  }
  if (metodo == "estimatesmartfee") return {{"feerate", tarifa(v.mempool)}, {"blocks", 6}};
  // Null marks an unknown method; rpc turns it into error -32601.
  return nullptr;
}

Respuesta rpc(Red& red, const Vecinos& v, const Peticion& p) {
  const auto pet = json::parse(p.cuerpo, nullptr, false);
  // Anything but a POST with a JSON object naming a string method gets the parse error with a null
  // id.
  if (p.metodo != "POST" || !pet.is_object() || !pet.contains("method") || !pet["method"].is_string())
    return {400, R"({"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null})"};
  const std::string metodo = pet["method"].get<std::string>();
  // The request's id is echoed back, null when absent.
  const json id = pet.value("id", json(nullptr));
  json r = resultado_rpc(red, v, metodo);
  if (r.is_null())
    return {404, json{{"result", nullptr}, {"error", {{"code", -32601}, {"message", "Method not found"}}}, {"id", id}}.dump()};
  return {200, json{{"result", std::move(r)}, {"error", nullptr}, {"id", id}}.dump()};
}

}  // namespace

double mempool_objetivo(const Vecinos& v, double t) {
  // Blocks keep the queue some way below the target: about 7000 and 1100 waiting.
  return std::fmod(t + v.fase_s, kCiclo) < kCongestion ? 9200 : 1450;
}

double tarifa(double mempool) {
  // BTC per kvB, eight decimals: rises with the queue.
  return std::round((0.00001 + mempool * 0.0000000125) * 1e8) / 1e8;
}

void arrancar(Red& red) {
  for (auto& v : red.vecinos) {
    v.pub_bloques = publicador(red, v.nodo->zmq_bloques);
    v.pub_tx = publicador(red, v.nodo->zmq_tx);
    // Each mempool starts at its target for t=0.
    v.mempool = mempool_objetivo(v, 0);
    Vecinos* vp = &v;
    Red* rp = &red;
    // The handler holds raw pointers to red and this neighbour, so both must stay in place for as
    // long as the server runs.
    servir(red.ioc, v.nodo->rpc, sincrono([rp, vp](const Peticion& p) { return rpc(*rp, *vp, p); }));
    boost::asio::co_spawn(red.ioc, transacciones(red, v), boost::asio::detached);
  }
  boost::asio::co_spawn(red.ioc, bloques(red), boost::asio::detached);
  boost::asio::co_spawn(red.ioc, mempools(red), boost::asio::detached);
}

}  // namespace demo::cadena
