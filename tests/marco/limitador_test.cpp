#include "marco/limitador.hpp"

#include <gtest/gtest.h>

namespace marco {
namespace {

using namespace std::chrono_literals;

TEST(Limitador, BurstThenRefill) {
  Limitador l;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(l.permitir(1, t0)) << i;
  EXPECT_FALSE(l.permitir(1, t0));
  EXPECT_TRUE(l.permitir(2, t0));  // another address has its own bucket
  EXPECT_TRUE(l.permitir(1, t0 + 200ms));
  EXPECT_FALSE(l.permitir(1, t0 + 200ms));
  // A refused request still moves `ultimo`: 0.1 s later only half a token came back.
  EXPECT_FALSE(l.permitir(1, t0 + 300ms));
  EXPECT_TRUE(l.permitir(1, t0 + 400ms));
  // A clock that reads earlier refills nothing.
  EXPECT_FALSE(l.permitir(1, t0));
  // Never more than the capacity.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(l.permitir(1, t0 + 1h)) << i;
  EXPECT_FALSE(l.permitir(1, t0 + 1h));
}

TEST(Limitador, PurgeOnlyAboveTenThousandAndOnlyIdleBuckets) {
  Limitador l;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < 10000; ++i) ASSERT_TRUE(l.permitir(i, t0));
  ASSERT_TRUE(l.permitir(20000, t0 + 100s));  // recent
  EXPECT_EQ(l.cubos(), 10001u);
  // At 10001 buckets a counted request first drops those idle for 600 s or more.
  EXPECT_TRUE(l.permitir(30000, t0 + 600s));
  EXPECT_EQ(l.cubos(), 2u);
}

TEST(Limitador, ExemptPrefixes) {
  for (const char* p : {"/metrics", "/status", "/peers", "/statusx", "/peers/a", "/metrics?x"})
    EXPECT_TRUE(Limitador::exenta(p)) << p;
  for (const char* p : {"/", "/stat", "/nuvel/balances", "/Status", "x/status"}) EXPECT_FALSE(Limitador::exenta(p)) << p;
}

}  // namespace
}  // namespace marco
