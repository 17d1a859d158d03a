// The per-ISA batch functions behind keccak::funcion (internal to the miner).
#pragma once

#include <cstdint>

#include "minero/keccak.hpp"

namespace minero::keccak {

void lote_escalar(const Plantilla& p, const std::uint32_t* nonces, Salida& s);
// Run only where the CPU has the instruction set: see disponible().
void lote_avx2(const Plantilla& p, const std::uint32_t* nonces, Salida& s);
void lote_avx512(const Plantilla& p, const std::uint32_t* nonces, Salida& s);

}  // namespace minero::keccak
