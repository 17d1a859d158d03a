// The h2c connections' allocator: one free list per 16-byte class per thread, plain malloc above
// the largest class. Each case runs on a thread of its own, so its lists start empty.
#include "marco/servidor_asignador_h2.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace marco::memoria_h2 {
namespace {

template <class F>
void en_hilo(F f) {
  std::thread(f).join();
}

void llenar(void* p, std::size_t n, unsigned char semilla) {
  auto* b = static_cast<unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(semilla + i);
}

bool intacto(const void* p, std::size_t n, unsigned char semilla) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != static_cast<unsigned char>(semilla + i)) return false;
  return true;
}

constexpr std::size_t kMayor = kClases * kPaso;  // the largest size a list serves: 1 KiB

TEST(AsignadorH2, EverySizeGetsAWritableAlignedBlock) {
  en_hilo([] {
    std::vector<std::pair<void*, std::size_t>> vivos;
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, kPaso - 1, kPaso, kPaso + 1, kMayor - 1, kMayor,
                          kMayor + 1, std::size_t{64 * 1024}}) {
      void* p = pedir(n, nullptr);
      ASSERT_NE(p, nullptr) << n;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u) << n;
      llenar(p, n, static_cast<unsigned char>(n));
      vivos.emplace_back(p, n);
    }
    // No block overlaps another.
    for (const auto& [p, n] : vivos) EXPECT_TRUE(intacto(p, n, static_cast<unsigned char>(n))) << n;
    for (const auto& [p, n] : vivos) soltar(p, nullptr);
    soltar(nullptr, nullptr);
  });
}

TEST(AsignadorH2, AFreedBlockServesTheNextRequestOfItsClassOnly) {
  if (!kListas) GTEST_SKIP() << "under AddressSanitizer every block is a plain malloc";
  en_hilo([] {
    // Class boundaries: 1..16 is one class, 17..32 the next, 1009..1024 the last.
    struct Caso {
      std::size_t pedido, mismo_clase, otra_clase;
    };
    for (const Caso c : {Caso{1, kPaso, kPaso + 1}, Caso{kPaso + 1, 2 * kPaso, 2 * kPaso + 1},
                         Caso{kMayor, kMayor - kPaso + 1, kMayor - kPaso}}) {
      void* p = pedir(c.pedido, nullptr);
      soltar(p, nullptr);
      void* otro = pedir(c.otra_clase, nullptr);
      EXPECT_NE(otro, p) << c.pedido;
      void* mismo = pedir(c.mismo_clase, nullptr);
      EXPECT_EQ(mismo, p) << c.pedido;
      soltar(mismo, nullptr);
      soltar(otro, nullptr);
    }
    // Last in, first out within a class.
    void* a = pedir(100, nullptr);
    void* b = pedir(100, nullptr);
    soltar(a, nullptr);
    soltar(b, nullptr);
    EXPECT_EQ(pedir(100, nullptr), b);
    EXPECT_EQ(pedir(100, nullptr), a);
    soltar(a, nullptr);
    soltar(b, nullptr);
  });
}

TEST(AsignadorH2, BlocksAboveTheLargestClassAreNeverListed) {
  if (!kListas) GTEST_SKIP() << "under AddressSanitizer every block is a plain malloc";
  en_hilo([] {
    void* listado = pedir(kMayor, nullptr);
    soltar(listado, nullptr);
    void* grande = pedir(kMayor + 1, nullptr);
    soltar(grande, nullptr);
    // Had it joined a list, the largest class would hand it out now, before the listed block.
    void* p = pedir(kMayor, nullptr);
    EXPECT_EQ(p, listado);
    soltar(p, nullptr);
    EXPECT_EQ(pedir(std::numeric_limits<std::size_t>::max(), nullptr), nullptr);
    EXPECT_EQ(pedir(std::numeric_limits<std::size_t>::max() - kCabecera + 1, nullptr), nullptr);
  });
}

TEST(AsignadorH2, CambiarKeepsTheBlockWithinItsClassAndCopiesWhenItGrows) {
  en_hilo([] {
    void* p = cambiar(nullptr, 10, nullptr);  // as pedir
    ASSERT_NE(p, nullptr);
    llenar(p, 10, 7);
    if (kListas) {
      EXPECT_EQ(cambiar(p, kPaso, nullptr), p);  // still its class
      EXPECT_EQ(cambiar(p, 1, nullptr), p);      // shrinking never moves
    }
    // Growth through every kind: listed to listed, listed to plain, plain to a larger plain.
    std::size_t tenia = 10;
    for (std::size_t n : {std::size_t{100}, std::size_t{kMayor}, std::size_t{kMayor + 1}, std::size_t{256 * 1024}}) {
      void* q = cambiar(p, n, nullptr);
      ASSERT_NE(q, nullptr) << n;
      EXPECT_TRUE(intacto(q, tenia, 7)) << n;
      llenar(q, n, 7);
      p = q;
      tenia = n;
    }
    // A plain block shrinks to a listed one with what fits.
    void* q = cambiar(p, 20, nullptr);
    EXPECT_TRUE(intacto(q, 20, 7));
    soltar(q, nullptr);
  });
}

TEST(AsignadorH2, PedirCerosZeroesAndRefusesAnOverflowingCount) {
  en_hilo([] {
    for (std::size_t n : {std::size_t{3}, std::size_t{300}}) {
      // A recycled block comes back with the previous owner's bytes: they must be cleared.
      void* sucio = pedir(n * 8, nullptr);
      std::memset(sucio, 0xAB, n * 8);
      soltar(sucio, nullptr);
      auto* p = static_cast<unsigned char*>(pedir_ceros(n, 8, nullptr));
      ASSERT_NE(p, nullptr);
      for (std::size_t i = 0; i < n * 8; ++i) ASSERT_EQ(p[i], 0) << n << " " << i;
      soltar(p, nullptr);
    }
    EXPECT_EQ(pedir_ceros(std::numeric_limits<std::size_t>::max() / 2, 3, nullptr), nullptr);
  });
}

TEST(AsignadorH2, ABlockFreedOnAnotherThreadJoinsThatThreadsList) {
  // Blocks made on one loop's thread and freed on another (a stream's last owner elsewhere) serve
  // the freeing thread from then on; the thread that made them makes new ones.
  if (!kListas) GTEST_SKIP() << "under AddressSanitizer every block is a plain malloc";
  en_hilo([] {
    std::vector<void*> bloques;
    for (int i = 0; i < 8; ++i) bloques.push_back(pedir(48, nullptr));
    std::latch liberados(1), comprobado(1);
    std::thread otro([&] {
      for (void* b : bloques) soltar(b, nullptr);
      liberados.count_down();
      comprobado.wait();
      std::vector<void*> otra_vez;
      for (int i = 0; i < 8; ++i) {
        otra_vez.push_back(pedir(48, nullptr));
        EXPECT_EQ(otra_vez.back(), bloques[7 - i]) << i;
        llenar(otra_vez.back(), 48, 1);
      }
      for (void* p : otra_vez) soltar(p, nullptr);
    });
    liberados.wait();
    void* p = pedir(48, nullptr);  // the other thread still holds the freed blocks in its list
    for (void* b : bloques) EXPECT_NE(p, b);
    soltar(p, nullptr);
    comprobado.count_down();
    otro.join();
  });
}

TEST(AsignadorH2, TheSessionAllocatorIsTheseFunctions) {
  nghttp2_mem* m = asignador();
  ASSERT_NE(m, nullptr);
  en_hilo([m] {
    void* p = m->calloc(4, 4, m->mem_user_data);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<unsigned char*>(p)[i], 0);
    p = m->realloc(p, 4096, m->mem_user_data);
    llenar(p, 4096, 3);
    m->free(p, m->mem_user_data);
    p = m->malloc(1, m->mem_user_data);
    EXPECT_NE(p, nullptr);
    m->free(p, m->mem_user_data);
  });
}

}  // namespace
}  // namespace marco::memoria_h2
