// Per-address token bucket in front of every route: a burst of 20, then 5 per second.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "marco/http.hpp"

namespace marco {

struct Cubo {
  double tokens;
  std::chrono::steady_clock::time_point ultimo;
};

class Limitador {
 public:
  using Instante = std::chrono::steady_clock::time_point;

  static constexpr std::array<std::string_view, 3> kExentas = {"/metrics", "/status", "/peers"};
  static constexpr double kRecarga = 5.0;     // tokens per second
  static constexpr double kCapacidad = 20.0;  // tokens
  static constexpr std::size_t kPurgarSobre = 10000;
  static constexpr std::chrono::seconds kInactivo{600};

  Limitador() = default;
  Limitador(const Limitador&) = delete;
  Limitador& operator=(const Limitador&) = delete;

  // Paths that start with an exempt prefix never touch a bucket.
  static bool exenta(std::string_view ruta);

  // One token from the bucket of `clave` (the client's IPv4 address; one address, one bucket,
  // whatever the port). False: the request is refused.
  bool permitir(std::uint32_t clave, Instante ahora);

  std::size_t cubos() const;

 private:
  // The bucket map is held only for one lookup (and the purge), never across a wait,
  // so a plain mutex serves.
  mutable std::mutex m_;
  // State below is protected by m_.
  std::unordered_map<std::uint32_t, Cubo> cubos_;
};

// 429 with Retry-After: 10 and {"error":"demasiadas peticiones","reintentar_en_s":10}.
Respuesta rechazo_limite();

}  // namespace marco
