#include "marco/hash_texto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace marco {
namespace {

std::string bytes_hasta(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Known answers of SipHash-1-3 as CPython computes it for bytes (its string hash): with the
// zero key (PYTHONHASHSEED=0) and with the key its seed 1 derives (0xaed66ce184be2329,
// 0xebe9bbf1f1499052). They cover a short tail, a full block plus tail, and exact blocks.
TEST(HashTexto, KnownAnswers) {
  struct Caso {
    ClaveHash clave;
    std::string datos;
    std::uint64_t esperado;
  };
  const ClaveHash cero{}, semilla1{0xaed66ce184be2329ULL, 0xebe9bbf1f1499052ULL};
  const Caso casos[] = {
      {cero, "abc", 13851880170939887858ULL},
      {cero, bytes_hasta(15), 17514137373579004394ULL},
      {cero, bytes_hasta(64), 8493894268803903686ULL},
      {cero, "192.168.0.1", 6656321319720796450ULL},
      {semilla1, "abc", 13779435337733863029ULL},
      {semilla1, bytes_hasta(15), 18052565166098840147ULL},
      {semilla1, bytes_hasta(64), 9107487285963087304ULL},
      {semilla1, "192.168.0.1", 7583054888636260061ULL},
  };
  for (const auto& c : casos) EXPECT_EQ(siphash13(c.clave, c.datos), c.esperado) << c.datos.size();
}

TEST(HashTexto, TheProcessKeyIsNotTheZeroKey) {
  EXPECT_EQ(hash_texto("10.0.0.1"), hash_texto(std::string("10.0.0.1")));
  EXPECT_NE(hash_texto("10.0.0.1"), siphash13({}, "10.0.0.1"));
  MapaTexto<int> m;
  m["a"] = 1;
  EXPECT_EQ(m.find(std::string_view("a"))->second, 1);  // looked up without building a string
}

}  // namespace
}  // namespace marco
