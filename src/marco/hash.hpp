// Digests and the one signature check of the service (OpenSSL underneath).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;  // OpenSSL's digest context

namespace marco {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view datos);

// SHA-256 over data given in parts, without gathering them. The library fails only when memory
// is exhausted; such a fault is kept and reported by terminar, never thrown.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void anadir(std::string_view datos);
  // The digest of everything added; nothing after a fault. Call once.
  std::optional<Digest> terminar();

 private:
  evp_md_ctx_st* ctx_;
  bool ok_ = false;
};
Digest sha3_256(std::string_view datos);
Digest hmac_sha256(std::string_view clave, std::string_view mensaje);

// Lower-case hexadecimal, two digits per byte, most significant nibble first.
std::string hex(std::span<const std::uint8_t> bytes);
// The same, appended to `s` (no temporary for a large input).
void anadir_hex(std::string& s, std::span<const std::uint8_t> bytes);
inline std::string hex(const Digest& d) { return hex(std::span<const std::uint8_t>(d)); }
std::string sha256_hex(std::string_view datos);

// Decodes pairs of hex digits (either case); nothing for odd length or a bad digit.
std::optional<std::vector<std::uint8_t>> desde_hex(std::string_view texto);

// True when `firma` is exactly the lower-case hex HMAC-SHA256 of `mensaje` under `clave`.
// Compares all 64 characters whatever the first difference.
bool verificar_firma(std::string_view clave, std::string_view mensaje, std::string_view firma);

}  // namespace marco
