#include "amenazas/nombres.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "amenazas/indice.hpp"
#include "amenazas/tabla_texto.hpp"

namespace amenazas {
namespace {

TEST(Nombres, EqualTextsComeBackAsOneObject) {
  Nombres tabla;
  const std::string largo(100'000, 'n');
  const Nombre a = tabla.nombre(largo);
  const Nombre b = tabla.nombre(Nombre(largo));  // another object with the same text
  EXPECT_TRUE(a.comparte(b));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.comparte(tabla.nombre(largo + "x")));
  EXPECT_EQ(tabla.nombre("").texto(), "");
  EXPECT_EQ(a.usos(), 3u);  // a, b and the table
  // Names only the table still holds go when it is pruned, once it has grown enough.
  for (int i = 0; i < 1000; ++i) tabla.nombre(std::to_string(i) + "n");
  EXPECT_EQ(tabla.size(), 1002u);  // with the longer one above
  tabla.podar();
  EXPECT_EQ(tabla.size(), 1u);
  EXPECT_TRUE(tabla.nombre(largo).comparte(a));
  tabla.nombre("otro");
  tabla.podar();  // not grown enough since: nothing read
  EXPECT_EQ(tabla.size(), 2u);
}

// Lists long enough for the index, with repeats kept as they came, against a set.
TEST(Nombres, ListsAnswerMembershipAsAScanWould) {
  std::mt19937 azar(7);
  ListaNombres l;
  std::vector<std::string> esperada;
  std::set<std::string> vistos;
  for (int i = 0; i < 5000; ++i) {
    const std::string t = "nodo-" + std::to_string(azar() % 1500);
    if (i % 10 == 0) {  // as read from a peer: a repeat stays
      l.poner(Nombre(t));
      esperada.push_back(t);
      vistos.insert(t);
      continue;
    }
    const bool nuevo = vistos.insert(t).second;
    ASSERT_EQ(l.anadir(Nombre(t)), nuevo) << i;
    if (nuevo) esperada.push_back(t);
  }
  EXPECT_EQ(l, esperada);
  ListaNombres copia = l;
  EXPECT_EQ(copia, esperada);
  EXPECT_TRUE(copia.contiene(Nombre("nodo-3")) == vistos.contains("nodo-3"));
  ListaNombres movida = std::move(copia);
  EXPECT_EQ(movida, esperada);
  EXPECT_TRUE(copia.empty());
  EXPECT_FALSE(movida.anadir(Nombre(esperada.back())));

  ListaNombres una{Nombre("a")};
  EXPECT_EQ(una, std::vector<std::string>{"a"});
  EXPECT_TRUE(una.anadir(Nombre("b")));  // leaves the inline slot
  EXPECT_EQ(una, (std::vector<std::string>{"a", "b"}));
}

// Every position is found at every moment, across doublings and after a compaction; hashes
// share their upper halves often (few distinct ones).
TEST(Nombres, AnIndexAnswersWhileItGrows) {
  std::mt19937_64 azar(3);
  IndicePosiciones indice;
  std::vector<std::uint64_t> hashes;
  auto encontrar = [&](std::size_t p) { return indice.buscar(hashes[p], [&](std::size_t q) { return q == p; }); };
  for (std::size_t i = 0; i < 50'000; ++i) {
    hashes.push_back((azar() % 5000) << 32 | (azar() & 0xffffffff));
    ASSERT_LT(encontrar(i), 0);
    indice.poner(hashes[i], i);
    ASSERT_EQ(encontrar(i), static_cast<std::int64_t>(i));
    if (i % 997 != 0) continue;
    for (std::size_t j = 0; j <= i; j += 1 + i / 50) ASSERT_EQ(encontrar(j), static_cast<std::int64_t>(j)) << i;
  }
  std::vector<std::int64_t> nueva(hashes.size(), -1);
  std::vector<std::uint64_t> quedan;
  for (std::size_t i = 0; i < hashes.size(); i += 3) {
    nueva[i] = static_cast<std::int64_t>(quedan.size());
    quedan.push_back(hashes[i]);
  }
  indice.renumerar(nueva);
  hashes = quedan;
  EXPECT_EQ(indice.size(), hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) ASSERT_EQ(encontrar(i), static_cast<std::int64_t>(i));
}

TEST(Nombres, TablesByTextKeepOrderAndRetain) {
  TablaTexto<int> t;
  for (int i = 0; i < 3000; ++i) {
    bool nueva = false;
    t.obtener(std::to_string(i % 2000), nueva).second += 1;
    EXPECT_EQ(nueva, i < 2000);
  }
  ASSERT_EQ(t.size(), 2000u);
  EXPECT_EQ(t.at("5"), 2);
  EXPECT_EQ(t.at("1999"), 1);
  EXPECT_EQ(t.begin()->first, "0");
  std::vector<bool> conservar(t.size());
  for (std::size_t i = 0; i < conservar.size(); ++i) conservar[i] = i % 3 == 0;
  t.retener(conservar);
  ASSERT_EQ(t.size(), 667u);
  EXPECT_TRUE(t.contains("3"));
  EXPECT_FALSE(t.contains("4"));
  EXPECT_FALSE(t.emplace("3", 9));
  EXPECT_TRUE(t.emplace("4", 9));
  EXPECT_EQ(t.at("4"), 9);
  EXPECT_THROW((void)t.at("no"), std::out_of_range);
}

}  // namespace
}  // namespace amenazas
