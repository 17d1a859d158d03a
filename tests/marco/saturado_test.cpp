/*
 * Checks that saturating subtraction, signed-plus-unsigned addition and unsigned multiplication
 * stop at the ends of their ranges instead of wrapping, and that the ASCII helpers change or
 * compare case only for letters.
 */
#include "marco/saturado.hpp"

#include <gtest/gtest.h>

#include "marco/ascii.hpp"

namespace marco {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMaxU = std::numeric_limits<std::uint64_t>::max();

TEST(Saturado, StopsAtTheEndsOfTheRange) {
  struct Resta {
    std::int64_t a, b, r;
  };
  // 0 - kMin would be kMax + 1, so it stops at kMax, while kMin - kMin is exactly 0.
  for (const Resta& c : {Resta{5, 3, 2}, Resta{-5, 3, -8}, Resta{kMax, -1, kMax}, Resta{kMin, 1, kMin},
                         Resta{kMin, kMin, 0}, Resta{0, kMin, kMax}, Resta{-1, kMin, kMax}, Resta{kMax, kMin, kMax},
                         Resta{kMin, kMax, kMin}, Resta{-2, kMax, kMin}, Resta{-1, kMax, kMin}})
    EXPECT_EQ(restar_saturado(c.a, c.b), c.r) << c.a << " - " << c.b;
  struct Suma {
    std::int64_t a;
    std::uint64_t b;
    std::int64_t r;
  };
  // kMin + kMaxU is exactly kMax, so this case passes only if the whole unsigned value takes part
  // in the sum.
  for (const Suma& c : {Suma{1, 2, 3}, Suma{-10, 3, -7}, Suma{kMax, 1, kMax}, Suma{kMin, kMaxU, kMax},
                        Suma{kMin, static_cast<std::uint64_t>(kMax), -1}, Suma{-1, static_cast<std::uint64_t>(kMax) + 1, kMax}})
    EXPECT_EQ(sumar_saturado(c.a, c.b), c.r) << c.a << " + " << c.b;
  EXPECT_EQ(multiplicar_saturado(3, 7), 21u);
  EXPECT_EQ(multiplicar_saturado(3, kMaxU / 3), kMaxU / 3 * 3);
  // kMaxU is divisible by 3, so one step more overshoots by 3 and stops at kMaxU.
  EXPECT_EQ(multiplicar_saturado(3, kMaxU / 3 + 1), kMaxU);
  EXPECT_EQ(multiplicar_saturado(0, kMaxU), 0u);
}

TEST(Ascii, OnlyLettersChangeCase) {
  // The non-ASCII bytes and the symbols just outside A-Z and a-z must come back unchanged.
  EXPECT_EQ(en_minusculas("Content-Type: ABC xyz \xc3\x89 @[`{"), "content-type: abc xyz \xc3\x89 @[`{");
  EXPECT_TRUE(igual_sin_caso("Application", "aPPLICATION"));
  EXPECT_FALSE(igual_sin_caso("json", "jsom"));
  // Strings of different lengths are never equal.
  EXPECT_FALSE(igual_sin_caso("json", "json "));
  EXPECT_FALSE(igual_sin_caso("@", "`"));  // 0x40 and 0x60 differ by the case bit, but are not letters
}

}  // namespace
}  // namespace marco
