// Batched double SHA3-256 of mining candidates: kLote candidates hashed at once with the widest
// vector unit of the CPU (AVX-512, AVX2, or plain 64-bit code), chosen at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace minero::keccak {

// Candidates per call, whatever the instruction set: the search's counting and ordering rules
// depend on the batch size only through this constant.
inline constexpr std::size_t kLote = 8;

enum class Isa : std::uint8_t { escalar, avx2, avx512 };

std::string_view nombre(Isa isa);
// Whether this CPU (and its operating system) can run `isa`.
bool disponible(Isa isa);
// The widest available instruction set.
Isa mejor();

// The two padded SHA3-256 blocks of a candidate, as little-endian 64-bit lanes: the 80-byte
// header (nonce field zero) and the 32-byte first digest followed by the 16-byte commitment
// (digest lanes zero). A candidate's nonce goes into the high half of lane 9 of the first.
struct Plantilla {
  std::array<std::uint64_t, 25> bloque1{};
  std::array<std::uint64_t, 25> bloque2{};
};
Plantilla plantilla(std::span<const std::uint8_t, 80> cabecera, std::span<const std::uint8_t, 16> compromiso);

// H = SHA3-256(SHA3-256(header with nonce) || commitment) of each candidate, as the four
// little-endian lanes of the digest: h[lane][candidate]. Byte 0 of H is the low byte of lane 0.
struct Salida {
  alignas(64) std::uint64_t h[4][kLote];
};

using Funcion = void (*)(const Plantilla& p, const std::uint32_t* nonces, Salida& s);

// The batch function for `isa`; call only when disponible(isa).
Funcion funcion(Isa isa);

// One digest out of a Salida, as the usual 32 bytes.
std::array<std::uint8_t, 32> digest(const Salida& s, std::size_t candidato);

}  // namespace minero::keccak
