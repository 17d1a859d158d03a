// The batch on AVX2: four candidates per 256-bit register, two groups per batch.
#include "minero/keccak_lotes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <utility>

// Everything from here to the end of the region is compiled for AVX2 (see keccak_permutacion.hpp).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "minero/keccak_permutacion.hpp"

namespace minero::keccak {
namespace {

// Ops for lote<O>: each 256-bit register holds four 64-bit lanes, one per candidate, so a batch of
// kLote 8 runs as two groups of four.
struct OpsAvx2 {
  using V = __m256i;
  static constexpr std::size_t kCarriles = 4;
  // AVX2 has no three-input logic instruction, so the permutation builds the five D words and
  // theta stays two XORs.
  static constexpr bool kTernaria = false;
  static V uno(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
  static V xor2(V a, V b) { return _mm256_xor_si256(a, b); }
  static V theta(V a, V c, V d) { return xor2(xor2(a, c), d); }
  // andnot gives ~b & c in one instruction, so chi takes two.
  static V chi(V a, V b, V c) { return _mm256_xor_si256(a, _mm256_andnot_si256(b, c)); }
  template <int n>
  static V rol(V a) {
    if constexpr (n == 0) {
      return a;
    } else if constexpr (n == 8) {  // whole-byte rotations are one shuffle
      return _mm256_shuffle_epi8(a, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2,
                                                     3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
    } else if constexpr (n == 56) {
      return _mm256_shuffle_epi8(a, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4,
                                                     5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
    } else {
      // The general case ORs a left shift by n with a right shift by 64 - n; byte-multiple
      // rotations above use one shuffle within each 64-bit lane instead.
      return _mm256_or_si256(_mm256_slli_epi64(a, n), _mm256_srli_epi64(a, 64 - n));
    }
  }
  static V cargar_nonces(const std::uint32_t* n) {
    // Reads four 32-bit nonces (16 bytes, unaligned), widens each to 64 bits and shifts it into
    // the high half: nonce 5 becomes 0x0000000500000000, which lands in the half of lane 9 that
    // plantilla cleared.
    return _mm256_slli_epi64(_mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(n))), 32);
  }
  // An unaligned store of the four lanes to out[0..3], i.e. s.h[i][g] through s.h[i][g + 3].
  static void guardar(V v, std::uint64_t* out) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v); }
};

// lote is instantiated inside the target region, so the permutation is compiled with AVX2.
void lote_avx2_en_region(const Plantilla& p, const std::uint32_t* nonces, Salida& s) { lote<OpsAvx2>(p, nonces, s); }

}  // namespace
}  // namespace minero::keccak

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace minero::keccak {
// The wrapper sits outside the region so generic code can call it; call it only where
// disponible(Isa::avx2).
void lote_avx2(const Plantilla& p, const std::uint32_t* nonces, Salida& s) { lote_avx2_en_region(p, nonces, s); }
}  // namespace minero::keccak

#else
namespace minero::keccak {
// Off x86-64 the scalar batch stands in, so funcion still returns a usable pointer.
void lote_avx2(const Plantilla& p, const std::uint32_t* nonces, Salida& s) { lote_escalar(p, nonces, s); }
}  // namespace minero::keccak
#endif
