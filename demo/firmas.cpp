/*
 * Builds the signed payloads the demo sends. The attestation signature covers a hand-concatenated
 * array text, while the request body carries the same fields as JSON plus the hex HMAC of that
 * text. Webhooks sign the raw body.
 */
#include "firmas.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "marco/hash.hpp"

namespace demo {

std::string mensaje_atestacion(const Atestacion& a) {
  return "[\"PROI\",1,\"" + a.address + "\"," + std::to_string(a.inquiry_score) + "," +
         std::to_string(a.threats_detected) + "," + std::to_string(a.window_start) + "," +
         std::to_string(a.window_end) + ",\"" + a.nonce + "\"]";
}

std::string cuerpo_atestacion(const Atestacion& a, const std::string& secreto) {
  const nlohmann::json cuerpo = {
      {"attestation",
       {{"address", a.address},
        {"inquiry_score", a.inquiry_score},
        {"threats_detected", a.threats_detected},
        {"window_start", a.window_start},
        {"window_end", a.window_end},
        {"nonce", a.nonce}}},
      {"signature", marco::hex(marco::hmac_sha256(secreto, mensaje_atestacion(a)))},
  };
  return cuerpo.dump();
}

double recompensa(std::int64_t score, std::int64_t amenazas) {
  const double s = static_cast<double>(std::clamp<std::int64_t>(score, 0, 10000));
  const double t = static_cast<double>(std::max<std::int64_t>(amenazas, 0));
  // Score is clamped to 0..10000 and threats to 0 or more: score 5000 with 2 threats gives 5 + 1 =
  // 6, and 200 threats cap the sum at 100.
  const double bruto = std::min(10.0 * s / 10000.0 + 0.5 * t, 100.0);
  return std::round(std::max(bruto, 0.0) * 1e6) / 1e6;
}

std::string firma_webhook(const std::string& cuerpo, const std::string& clave) {
  return "sha256=" + marco::hex(marco::hmac_sha256(clave, cuerpo));
}

}  // namespace demo
