#include "minero/keccak.hpp"

#include "minero/keccak_lotes.hpp"

namespace minero::keccak {
namespace {

std::uint64_t carril(const std::uint8_t* b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// SHA3-256 padding of a message shorter than the 136-byte rate: 0x06 after it, 0x80 in the
// last byte of the block.
void rellenar(std::array<std::uint64_t, 25>& bloque, std::size_t largo) {
  bloque[largo / 8] ^= std::uint64_t{0x06} << (8 * (largo % 8));
  bloque[16] ^= std::uint64_t{0x80} << 56;
}

}  // namespace

std::string_view nombre(Isa isa) {
  switch (isa) {
    case Isa::avx512: return "avx512";
    case Isa::avx2: return "avx2";
    case Isa::escalar: break;
  }
  return "escalar";
}

bool disponible(Isa isa) {
#if defined(__x86_64__)
  // libgcc's probe also checks that the operating system saves the vector registers.
  switch (isa) {
    case Isa::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512bw");
    case Isa::avx2: return __builtin_cpu_supports("avx2");
    case Isa::escalar: return true;
  }
  return false;
#else
  return isa == Isa::escalar;
#endif
}

Isa mejor() {
  static const Isa isa = disponible(Isa::avx512) ? Isa::avx512 : disponible(Isa::avx2) ? Isa::avx2 : Isa::escalar;
  return isa;
}

Plantilla plantilla(std::span<const std::uint8_t, 80> cabecera, std::span<const std::uint8_t, 16> compromiso) {
  Plantilla p;
  for (std::size_t i = 0; i < 10; ++i) p.bloque1[i] = carril(cabecera.data() + 8 * i);
  p.bloque1[9] &= 0xFFFFFFFFULL;  // the nonce field: each candidate's own
  rellenar(p.bloque1, 80);
  p.bloque2[4] = carril(compromiso.data());
  p.bloque2[5] = carril(compromiso.data() + 8);
  rellenar(p.bloque2, 48);
  return p;
}

Funcion funcion(Isa isa) {
  switch (isa) {
    case Isa::avx512: return &lote_avx512;
    case Isa::avx2: return &lote_avx2;
    case Isa::escalar: break;
  }
  return &lote_escalar;
}

std::array<std::uint8_t, 32> digest(const Salida& s, std::size_t candidato) {
  std::array<std::uint8_t, 32> d{};
  for (std::size_t i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(s.h[i / 8][candidato] >> (8 * (i % 8)));
  return d;
}

}  // namespace minero::keccak
