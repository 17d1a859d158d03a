// Saturating arithmetic on Unix times and spans of seconds: a result beyond the signed 64-bit
// range stops at its end instead of wrapping round, so comparisons with it stay exact. Times
// and intervals come from outside (any i64, any u64).
#pragma once

#include <cstdint>
#include <limits>

namespace marco {

// a - b.
constexpr std::int64_t restar_saturado(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// a + b, b never negative.
constexpr std::int64_t sumar_saturado(std::int64_t a, std::uint64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return std::numeric_limits<std::int64_t>::max();
}

// a * b.
constexpr std::uint64_t multiplicar_saturado(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return std::numeric_limits<std::uint64_t>::max();
}

}  // namespace marco
