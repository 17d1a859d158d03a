// The batch in plain 64-bit code: the fallback of CPUs without AVX2.
#include <bit>

#include "minero/keccak_lotes.hpp"
#include "minero/keccak_permutacion.hpp"

namespace minero::keccak {
namespace {

// Ops with a single 64-bit lane: kCarriles 1 makes lote run eight groups of one candidate each.
struct OpsEscalar {
  using V = std::uint64_t;
  static constexpr std::size_t kCarriles = 1;
  static constexpr bool kTernaria = false;
  static V uno(std::uint64_t v) { return v; }
  static V xor2(V a, V b) { return a ^ b; }
  static V theta(V a, V c, V d) { return a ^ c ^ d; }
  static V chi(V a, V b, V c) { return a ^ (~b & c); }
  template <int n>
  static V rol(V a) {
    return std::rotl(a, n);
  }
  // One nonce goes into the high half of lane 9, the half that plantilla cleared.
  static V cargar_nonces(const std::uint32_t* n) { return static_cast<V>(*n) << 32; }
  static void guardar(V v, std::uint64_t* out) { *out = v; }
};

}  // namespace

// Needs no target region, because it uses only baseline 64-bit instructions.
void lote_escalar(const Plantilla& p, const std::uint32_t* nonces, Salida& s) { lote<OpsEscalar>(p, nonces, s); }

}  // namespace minero::keccak
