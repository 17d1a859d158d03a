// Keccak-f[1600] over any lane type, for the per-ISA units only. Each of them includes this
// file inside its own target region, so every function here is compiled for that instruction
// set; the anonymous namespace keeps the copies apart (one per unit, never merged by the
// linker), which is what makes it safe to run the unit chosen at run time.
//
// The ops type O provides: V (the lane vector), xor2, theta (a ^ c ^ d), chi (a ^ (~b & c)),
// rol<n>, uno (a constant in every lane), and kTernaria: whether theta is one instruction,
// in which case the D words of theta are never formed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "minero/keccak.hpp"

namespace minero::keccak {
namespace {

inline constexpr std::uint64_t kRc[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation of lane x + 5y (rho).
inline constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                 25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// Where lane x + 5y goes (pi): to y + 5((2x + 3y) mod 5).
constexpr std::array<int, 25> destinos_pi() {
  std::array<int, 25> d{};
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 5; ++y) d[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
  return d;
}
inline constexpr std::array<int, 25> kPi = destinos_pi();

// One round on `a`, in place; every index below is a constant, so the lanes stay in registers.
template <class O, std::size_t... I>
[[gnu::always_inline]] inline void ronda(typename O::V (&a)[25], typename O::V rc, std::index_sequence<I...>) {
  using V = typename O::V;
  V c[5];
  for (int x = 0; x < 5; ++x) c[x] = O::xor2(O::xor2(O::xor2(a[x], a[x + 5]), O::xor2(a[x + 10], a[x + 15])), a[x + 20]);
  V b[25];
  if constexpr (O::kTernaria) {
    V r[5];
    for (int x = 0; x < 5; ++x) r[x] = O::template rol<1>(c[x]);
    ((b[kPi[I]] = O::template rol<kRho[I]>(O::theta(a[I], c[(I + 4) % 5], r[(I + 1) % 5]))), ...);
  } else {
    V d[5];
    for (int x = 0; x < 5; ++x) d[x] = O::xor2(c[(x + 4) % 5], O::template rol<1>(c[(x + 1) % 5]));
    ((b[kPi[I]] = O::template rol<kRho[I]>(O::xor2(a[I], d[I % 5]))), ...);
  }
  ((a[I] = O::chi(b[I], b[(I % 5 + 1) % 5 + 5 * (I / 5)], b[(I % 5 + 2) % 5 + 5 * (I / 5)])), ...);
  a[0] = O::xor2(a[0], rc);
}

template <class O>
[[gnu::always_inline]] inline void permutar(typename O::V (&a)[25]) {
  for (int i = 0; i < 24; i += 2) {
    ronda<O>(a, O::uno(kRc[i]), std::make_index_sequence<25>{});
    ronda<O>(a, O::uno(kRc[i + 1]), std::make_index_sequence<25>{});
  }
}

// The batch for ops whose vector holds O::kCarriles candidates: kLote / kCarriles groups, each
// through both permutations. `cargar_nonces` puts nonce k of the group in the high half of
// lane k; `guardar` writes lane k of a vector to out[k].
template <class O>
[[gnu::always_inline]] inline void lote(const Plantilla& p, const std::uint32_t* nonces, Salida& s) {
  using V = typename O::V;
  for (std::size_t g = 0; g < kLote; g += O::kCarriles) {
    V a[25];
    for (int i = 0; i < 25; ++i) a[i] = O::uno(p.bloque1[i]);
    a[9] = O::xor2(a[9], O::cargar_nonces(nonces + g));
    permutar<O>(a);
    V b[25];
    for (int i = 0; i < 4; ++i) b[i] = a[i];
    for (int i = 4; i < 25; ++i) b[i] = O::uno(p.bloque2[i]);
    permutar<O>(b);
    for (int i = 0; i < 4; ++i) O::guardar(b[i], &s.h[i][g]);
  }
}

}  // namespace
}  // namespace minero::keccak
