/*
 * Tests `preparar_htlc`, `TableroHtlc` and its listing. Each case registers a body with a
 * different `expira_en` at a fixed now, stores it twice, and checks the listing's remaining
 * seconds and urgency flag. The listing must show that the same hash replaces the entry and the
 * posted registration time is overwritten. A body without a non-empty string hash is refused.
 */
#include "swaps/tablero_htlc.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace swarm {
namespace {

using nlohmann::json;
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(Swarm, TimeLeftAndUrgency) {
  const std::int64_t ahora = 1'800'000'000;
  // The cases show urgency only for 0 < remaining < 3600. An `expira_en` that is not an integer in
  // int64 range counts as 0, giving −ahora. kMin saturates rather than wrapping.
  const std::pair<std::string, std::pair<std::int64_t, bool>> casos[] = {
      {std::to_string(ahora + 3600), {3600, false}},
      {std::to_string(ahora + 3599), {3599, true}},
      {std::to_string(ahora + 1), {1, true}},
      {std::to_string(ahora), {0, false}},
      {std::to_string(ahora - 10), {-10, false}},
      {"18446744073709551615", {-ahora, false}},  // above the signed range: 0
      {"1900000000.0", {-ahora, false}},          // not an integer: 0
      {"\"1900000000\"", {-ahora, false}},
      {"null", {-ahora, false}},
      {std::to_string(kMin), {kMin, false}},  // saturates instead of wrapping
  };
  for (const auto& [expira, esperado] : casos) {
    const json cuerpo = json::parse(R"({"hash":"h","cadena_origen":"KOVR","registrado_en":"x","expira_en":)" + expira + "}");
    auto h = preparar_htlc(cuerpo, ahora);
    ASSERT_TRUE(h);
    TableroHtlc htlcs;
    EXPECT_EQ(htlcs.guardar(h->first, h->second), 1u);
    EXPECT_EQ(htlcs.guardar(h->first, h->second), 1u);  // the same hash replaces
    const json lista = json::parse(htlc_lista_texto(htlcs, ahora));
    EXPECT_EQ(lista, (json{{"activos", 1},
                           {"htlc",
                            {{{"cadena_destino", nullptr},
                              {"cadena_origen", "KOVR"},
                              {"hash", "h"},
                              {"segundos_restantes", esperado.first},
                              {"urgente", esperado.second}}}}}))
        << expira;
    // The posted registration time is replaced by the service's.
    EXPECT_EQ(json::parse(h->second.registro)["registrado_en"], ahora);
  }
  // kMax − (−5) would overflow, so the result saturates at kMax.
  EXPECT_EQ(segundos_restantes(kMax, -5), kMax);
  for (const char* sin_hash : {R"({"hash":""})", R"({"hash":5})", "{}", R"(["hash"])"})
    EXPECT_FALSE(preparar_htlc(json::parse(sin_hash), ahora)) << sin_hash;
}

}  // namespace
}  // namespace swarm
