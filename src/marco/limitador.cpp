/*
 * Applies the per-key token bucket: permitir purges idle buckets once the map passes kPurgarSobre,
 * then creates a full bucket or refills an existing one by elapsed time, and spends one token when
 * at least one is there.
 */
#include "marco/limitador.hpp"

#include <algorithm>

namespace marco {

bool Limitador::exenta(std::string_view ruta) {
  for (auto prefijo : kExentas)
    if (ruta.starts_with(prefijo)) return true;
  return false;
}

bool Limitador::permitir(std::uint32_t clave, Instante ahora) {
  std::lock_guard guardia(m_);
  if (cubos_.size() > kPurgarSobre) {
    // A purged key comes back later as a new, full bucket.
    std::erase_if(cubos_, [&](const auto& par) { return ahora - par.second.ultimo >= kInactivo; });
  }
  auto [it, nuevo] = cubos_.try_emplace(clave, Cubo{kCapacidad, ahora});
  Cubo& cubo = it->second;
  if (!nuevo) {
    const double transcurrido =
        ahora > cubo.ultimo ? std::chrono::duration<double>(ahora - cubo.ultimo).count() : 0.0;
    // The refill is elapsed seconds times kRecarga, capped at kCapacidad; an empty bucket seen 0.3
    // s later holds 1.5 tokens, admits one request and keeps 0.5.
    cubo.tokens = std::min(cubo.tokens + transcurrido * kRecarga, kCapacidad);
    cubo.ultimo = ahora;
  }
  if (cubo.tokens >= 1.0) {
    cubo.tokens -= 1.0;
    return true;
  }
  return false;
}

std::size_t Limitador::cubos() const {
  std::lock_guard guardia(m_);
  return cubos_.size();
}

Respuesta rechazo_limite() {
  static const auto cuerpo =
      std::make_shared<const std::string>(R"({"error":"demasiadas peticiones","reintentar_en_s":10})");
  Respuesta r = responder_fijo(cuerpo);
  r.estado = 429;
  r.extra.push_back({"retry-after", "10"});
  return r;
}

}  // namespace marco
