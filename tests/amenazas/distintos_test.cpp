#include "amenazas/distintos.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace amenazas {
namespace {

// Lists grown past the scan into bits, against a plain set: same answers, same order, and the
// bits follow a copy (dropped, rebuilt) and a list that grew without them.
template <class T>
void comparar(unsigned semilla, std::uint32_t rango, std::size_t pasos) {
  std::mt19937 azar(semilla);
  std::vector<T> lista;
  Pertenencia p;
  std::set<T> vistos;
  std::vector<T> esperada;
  for (std::size_t i = 0; i < pasos; ++i) {
    const T v = static_cast<T>(azar() % rango);
    const bool nuevo = vistos.insert(v).second;
    if (nuevo) esperada.push_back(v);
    ASSERT_EQ(p.anadir(lista, v), nuevo) << i;
    if (i == pasos / 2) {
      Pertenencia copia = p;  // a copy starts without bits
      EXPECT_FALSE(copia.con_bits());
      p = copia;
    }
  }
  EXPECT_EQ(lista, esperada);
  EXPECT_TRUE(p.con_bits());
  // Appended behind its back: caught up before the next answer.
  const T fuera = static_cast<T>(rango);
  lista.push_back(fuera);
  EXPECT_FALSE(p.anadir(lista, fuera));
  EXPECT_EQ(lista.size(), esperada.size() + 1);
}

TEST(Distintos, BitsAnswerAsTheListDoes) {
  comparar<std::uint16_t>(1, 3000, 20000);
  comparar<std::uint16_t>(2, 65535, 200000);
  comparar<std::uint8_t>(3, 255, 2000);
}

TEST(Distintos, ShortListsCostNoBits) {
  std::vector<std::uint16_t> puertos;
  std::vector<std::uint8_t> flags;
  Pertenencia p;
  for (std::uint16_t i = 0; i < Pertenencia::kBarridoPuertos; ++i) p.anadir(puertos, i);
  for (std::uint8_t i = 0; i < Pertenencia::kBarridoFlags; ++i) p.anadir(flags, i);
  EXPECT_FALSE(p.con_bits());
  p.anadir(puertos, 9999);
  EXPECT_TRUE(p.con_bits());
}

TEST(Distintos, RepeatsGoFirstSightKept) {
  std::vector<std::uint16_t> corta{22, 80, 22, 443, 80};
  sin_repetidos(corta);
  EXPECT_EQ(corta, (std::vector<std::uint16_t>{22, 80, 443}));
  std::vector<std::uint16_t> larga;
  for (int i = 0; i < 3; ++i)
    for (std::uint16_t p = 100; p > 0; --p) larga.push_back(p);
  sin_repetidos(larga);
  ASSERT_EQ(larga.size(), 100u);
  EXPECT_EQ(larga.front(), 100);
  EXPECT_EQ(larga.back(), 1);
  std::vector<std::uint8_t> flags{2, 18, 2, 2};
  sin_repetidos(flags);
  EXPECT_EQ(flags, (std::vector<std::uint8_t>{2, 18}));
}

}  // namespace
}  // namespace amenazas
