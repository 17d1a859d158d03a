// What the demo signs, built as an outside signer builds it: the attestation text of the
// signing gate and the webhook signature header.
#pragma once

#include <cstdint>
#include <string>

namespace demo {

struct Atestacion {
  std::string address;
  std::int64_t inquiry_score = 0;
  std::int64_t threats_detected = 0;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::string nonce;
};

// ["PROI",1,"<address>",<score>,<threats>,<start>,<end>,"<nonce>"], concatenated as is.
std::string mensaje_atestacion(const Atestacion& a);
// The request body of POST /poi/submit: the record and its lower-case hex HMAC-SHA256.
std::string cuerpo_atestacion(const Atestacion& a, const std::string& secreto);
// The reward the service credits: 10 x score/10000 + 0.5 x threats, at most 100, six decimals.
double recompensa(std::int64_t score, std::int64_t amenazas);
// "sha256=" and the lower-case hex HMAC-SHA256 of the raw body.
std::string firma_webhook(const std::string& cuerpo, const std::string& clave);

}  // namespace demo
