/*
 * Checks batched two-pass SHA3-256 candidate hashing on each instruction set this CPU can run.
 * plantilla prepares the header and commitment once, funcion(isa) hashes kLote nonces into a
 * Salida, and digest reads slot k back out. referencia recomputes the same value one nonce at a
 * time with marco::sha3_256.
 */
#include "minero/keccak.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "marco/hash.hpp"

namespace minero::keccak {
namespace {

// Keeps the order scalar, AVX2, AVX-512, so the last entry is the widest unit available.
std::vector<Isa> isas_disponibles() {
  std::vector<Isa> v;
  for (Isa isa : {Isa::escalar, Isa::avx2, Isa::avx512})
    if (disponible(isa)) v.push_back(isa);
  return v;
}

// Both passes with OpenSSL, one candidate at a time.
marco::Digest referencia(std::array<std::uint8_t, 80> cabecera, const std::array<std::uint8_t, 16>& compromiso,
                         std::uint32_t nonce) {
  // The nonce fills the last four header bytes, least significant first; nonce 0x01020304 puts 04
  // 03 02 01 in bytes 76 to 79.
  for (int i = 0; i < 4; ++i) cabecera[76 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  const auto h1 = marco::sha3_256(std::string_view(reinterpret_cast<const char*>(cabecera.data()), cabecera.size()));
  std::string segundo(reinterpret_cast<const char*>(h1.data()), h1.size());
  segundo.append(reinterpret_cast<const char*>(compromiso.data()), compromiso.size());
  // The second pass hashes the 32-byte first digest followed by the 16-byte commitment.
  return marco::sha3_256(segundo);
}

TEST(Keccak, TheWidestUnitIsChosen) {
  const auto v = isas_disponibles();
  EXPECT_EQ(mejor(), v.back());
  // This project's machines have AVX-512; a silent fallback there would cost most of the speed.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw")) {
    EXPECT_EQ(mejor(), Isa::avx512);
  }
}

TEST(Keccak, EveryUnitAgreesWithOpenSsl) {
  // A fixed seed makes any failing round reproducible.
  std::mt19937_64 azar(20240611);
  const auto isas = isas_disponibles();
  for (int ronda = 0; ronda < 400; ++ronda) {
    std::array<std::uint8_t, 80> cabecera;
    std::array<std::uint8_t, 16> compromiso;
    for (auto& b : cabecera) b = static_cast<std::uint8_t>(azar());
    for (auto& b : compromiso) b = static_cast<std::uint8_t>(azar());
    if (ronda % 7 == 0) cabecera.fill(0xFF);  // carries through every lane
    std::uint32_t nonces[kLote];
    for (auto& n : nonces) n = static_cast<std::uint32_t>(azar());
    if (ronda == 1) nonces[3] = nonces[4];  // equal candidates inside one batch
    const auto p = plantilla(cabecera, compromiso);
    for (Isa isa : isas) {
      Salida s{};
      // Each unit starts from a zeroed output and must match the reference in every slot of the
      // batch.
      funcion(isa)(p, nonces, s);
      for (std::size_t k = 0; k < kLote; ++k)
        ASSERT_EQ(digest(s, k), referencia(cabecera, compromiso, nonces[k]))
            << nombre(isa) << " round " << ronda << " candidate " << k;
    }
  }
}

}  // namespace
}  // namespace minero::keccak
