// What the demo's stand-ins share: one simulated chain seen by three nodes, and each node's
// outside services (chain node, reward engine, proving service, model) with their state.
// Everything runs on one event loop thread, so nothing here needs a lock.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "plan.hpp"

namespace demo {

struct Vecinos {
  const Nodo* nodo = nullptr;
  // Chain node.
  double mempool = 0;       // transactions waiting
  double fase_s = 0;        // where this node starts in the calm/congestion cycle
  void* pub_bloques = nullptr;
  void* pub_tx = nullptr;
  std::uint32_t seq_bloques = 0, seq_tx = 0;
  // Proving service.
  double zk_ms_min = 20, zk_ms_max = 60;
  bool zk_con_cortes = false;
  bool zk_caido = false;
  // Reward engine.
  std::map<std::string, double> saldos;
  std::set<std::string> nonces;
  std::uint64_t atestaciones = 0;
  // Sensor feeder: records waiting for the next batch.
  nlohmann::json pendientes = nlohmann::json::array();
};

struct Red {
  explicit Red(boost::asio::io_context& c) : ioc(c) {}
  boost::asio::io_context& ioc;
  std::mt19937_64 azar{std::random_device{}()};
  std::chrono::steady_clock::time_point inicio = std::chrono::steady_clock::now();
  std::uint64_t altura = kAlturaInicial;
  std::string secreto;          // the shared HMAC secret, byte for byte as the nodes read it
  std::string secreto_webhook;  // BRIDGE_WEBHOOK_SECRET
  void* zmq = nullptr;
  std::array<Vecinos, 3> vecinos;

  double segundos() const;  // since the demo started
  double uniforme(double a, double b);
  std::size_t entero(std::size_t a, std::size_t b);  // in [a, b]
  std::string hex_azar(std::size_t bytes);
};

// One console line with the time of day in front.
void anunciar(std::string_view texto);

}  // namespace demo
