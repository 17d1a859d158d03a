// The batch on AVX-512: the eight candidates of a batch in one set of 512-bit registers; the
// 25 lanes of the state fit in the 32 registers, theta and chi are one ternary-logic
// instruction per lane and rotations one instruction.
#include "minero/keccak_lotes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <utility>

// Everything from here to the end of the region is compiled for AVX-512 (see keccak_permutacion.hpp).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512vl,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw")
#endif

#include "minero/keccak_permutacion.hpp"

namespace minero::keccak {
namespace {

struct OpsAvx512 {
  using V = __m512i;
  static constexpr std::size_t kCarriles = 8;
  static constexpr bool kTernaria = true;
  static V uno(std::uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }
  static V xor2(V a, V b) { return _mm512_xor_si512(a, b); }
  static V theta(V a, V c, V d) { return _mm512_ternarylogic_epi64(a, c, d, 0x96); }
  static V chi(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0xD2); }
  // The zero-masked forms with a full mask are the plain instructions; unlike the unmasked
  // intrinsics, they do not trip GCC 12's -Wuninitialized inside its own headers.
  template <int n>
  static V rol(V a) {
    if constexpr (n == 0)
      return a;
    else
      return _mm512_maskz_rol_epi64(0xFF, a, n);
  }
  static V cargar_nonces(const std::uint32_t* n) {
    const __m512i v = _mm512_maskz_cvtepu32_epi64(0xFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n)));
    return _mm512_maskz_slli_epi64(0xFF, v, 32);
  }
  static void guardar(V v, std::uint64_t* out) { _mm512_storeu_si512(out, v); }
};

void lote_avx512_en_region(const Plantilla& p, const std::uint32_t* nonces, Salida& s) {
  lote<OpsAvx512>(p, nonces, s);
}

}  // namespace
}  // namespace minero::keccak

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace minero::keccak {
void lote_avx512(const Plantilla& p, const std::uint32_t* nonces, Salida& s) { lote_avx512_en_region(p, nonces, s); }
}  // namespace minero::keccak

#else
namespace minero::keccak {
void lote_avx512(const Plantilla& p, const std::uint32_t* nonces, Salida& s) { lote_escalar(p, nonces, s); }
}  // namespace minero::keccak
#endif
