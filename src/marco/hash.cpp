/*
 * Wraps OpenSSL digests. One-shot SHA-256, SHA3-256 and HMAC-SHA256 throw on a library failure,
 * while the incremental Sha256 records a failure in ok_ and reports it from terminar. The hex
 * helpers turn 32-byte digests into 64 lower-case characters and back. verificar_firma recomputes
 * the HMAC, hex-encodes it and compares it with the given text without stopping at the first
 * difference.
 */
#include "marco/hash.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace marco {
namespace {

// This throws when the call fails or the produced length is not 32, so it fits only algorithms
// with 32-byte output.
Digest digerir(const EVP_MD* md, std::string_view datos) {
  Digest d{};
  unsigned int largo = 0;
  if (EVP_Digest(datos.data(), datos.size(), d.data(), &largo, md, nullptr) != 1 || largo != d.size())
    throw std::runtime_error("EVP_Digest");
  return d;
}

int valor_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Digest sha256(std::string_view datos) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(datos.data()), datos.size(), d.data());
  return d;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // ok_ stays false when allocation or initialisation fails. anadir then does nothing and terminar
  // returns nothing.
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::anadir(std::string_view datos) {
  if (ok_) ok_ = EVP_DigestUpdate(ctx_, datos.data(), datos.size()) == 1;
}

std::optional<Digest> Sha256::terminar() {
  Digest d{};
  unsigned int n = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, d.data(), &n) != 1 || n != d.size()) {
    ok_ = false;
    return std::nullopt;
  }
  ok_ = false;  // finished: further parts are not digested
  return d;
}

Digest sha3_256(std::string_view datos) { return digerir(EVP_sha3_256(), datos); }

Digest hmac_sha256(std::string_view clave, std::string_view mensaje) {
  Digest d{};
  std::size_t largo = 0;
  // An empty key is legal in RFC 2104; OpenSSL wants a non-null pointer for it.
  static const unsigned char vacia = 0;
  const void* k = clave.empty() ? static_cast<const void*>(&vacia) : clave.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, clave.size(),
                reinterpret_cast<const unsigned char*>(mensaje.data()), mensaje.size(), d.data(),
                d.size(), &largo) == nullptr ||
      largo != d.size())
    throw std::runtime_error("EVP_Q_mac");
  return d;
}

void anadir_hex(std::string& s, std::span<const std::uint8_t> bytes) {
  static constexpr char digitos[] = "0123456789abcdef";
  const std::size_t inicio = s.size();
  // The string grows once and is filled in place. Byte 0xa7 gives 'a' from 0xa7 >> 4 = 10 and '7'
  // from 0xa7 & 0x0f = 7.
  s.resize(inicio + bytes.size() * 2);
  char* p = s.data() + inicio;
  for (const std::uint8_t b : bytes) {
    *p++ = digitos[b >> 4];
    *p++ = digitos[b & 0x0f];
  }
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  anadir_hex(s, bytes);
  return s;
}

std::string sha256_hex(std::string_view datos) { return hex(sha256(datos)); }

std::optional<std::vector<std::uint8_t>> desde_hex(std::string_view texto) {
  // An odd length has an unpaired digit. "ff01" decodes to {255, 1}, while "0g" or "abc" give
  // nothing.
  if (texto.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(texto.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int alto = valor_hex(texto[2 * i]);
    const int bajo = valor_hex(texto[2 * i + 1]);
    if (alto < 0 || bajo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(alto << 4 | bajo);
  }
  return bytes;
}

bool verificar_firma(std::string_view clave, std::string_view mensaje, std::string_view firma) {
  const std::string esperada = hex(hmac_sha256(clave, mensaje));
  // A length mismatch returns early. An upper-case signature fails as well, because the expected
  // text is lower case.
  if (firma.size() != esperada.size()) return false;
  unsigned char acumulado = 0;
  // Any differing character leaves a nonzero bit in acumulado, so the result reflects all 64
  // positions.
  for (std::size_t i = 0; i < esperada.size(); ++i)
    acumulado |= static_cast<unsigned char>(esperada[i] ^ firma[i]);
  // Keep the loop from being turned into an early-exit comparison.
  volatile unsigned char resultado = acumulado;
  return resultado == 0;
}

}  // namespace marco
