#include "minero/minero.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "marco/hash.hpp"

namespace minero {
namespace {

using keccak::Isa;

std::string hex(const Bytes32& b) { return marco::hex(b); }
// Hex of a 32-byte number given by its leading bytes; the rest are zero.
std::string con_ceros(const std::string& inicio) { return inicio + std::string(64 - inicio.size(), '0'); }

std::vector<Isa> isas_disponibles() {
  std::vector<Isa> v;
  for (Isa isa : {Isa::escalar, Isa::avx2, Isa::avx512})
    if (keccak::disponible(isa)) v.push_back(isa);
  return v;
}

// The PoK hash of one candidate, both passes with OpenSSL.
Bytes32 hash_pok(const Cabecera& c, std::uint32_t nonce, const std::array<std::uint8_t, 16>& comp) {
  const auto bytes = serializar(c, nonce);
  const auto h1 = marco::sha3_256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::string m(reinterpret_cast<const char*>(h1.data()), h1.size());
  m.append(reinterpret_cast<const char*>(comp.data()), comp.size());
  return marco::sha3_256(m);
}

Bytes32 desde_hex(const std::string& h) {
  Bytes32 b{};
  auto v = marco::desde_hex(h);
  std::copy(v->begin(), v->end(), b.begin());
  return b;
}

TEST(Objetivo, FromBitsAndKarma) {
  struct Caso {
    std::uint32_t bits;
    std::int32_t karma;
    std::string esperado;
  };
  const Caso casos[] = {
      {0x1d00ffff, 0, con_ceros("00000000ffff")},
      {0x1d00ffff, 10000, con_ceros("000000017f7e")},  // byte-wise floor, not 017ffe80
      {0x1d00ffff, 20000, con_ceros("000000017f7e")},  // capped at 1.5
      {0x1d00ffff, 5000, con_ceros("000000013f3e")},
      {0x1d00ffff, 1, con_ceros("00000000ffff")},  // 10000 + 1/2 = 10000
      {0x1d00ffff, -1, con_ceros("000000007fff80")},
      {0x1d00ffff, INT32_MIN, con_ceros("000000007fff80")},
      {0x1d80ffff, 0, con_ceros("00000000ffff")},  // the 0x800000 bit is dropped, not a sign
      {0x20ffffff, 0, con_ceros("7fffff")},
      {0x20ffffff, 10000, con_ceros("bf7f7e")},
      {0x21000000, 0, con_ceros("")},
      {0xff7fffff, 10000, con_ceros("")},
      {0x04123456, 0, con_ceros(std::string(56, '0') + "123456")},  // bytes 28..30
      {0x03123456, 0, std::string(58, '0') + "123456"},  // bytes 29..31
      {0x02123456, 0, std::string(58, '0') + "001234"},
      {0x01123456, 0, std::string(58, '0') + "000012"},
      {0x00123456, 0, con_ceros("")},
  };
  for (const auto& c : casos)
    EXPECT_EQ(hex(objetivo_efectivo(objetivo_desde_bits(c.bits), c.karma)), c.esperado)
        << std::hex << c.bits << " karma " << std::dec << c.karma;

  // The carry out of byte 0 is dropped.
  Bytes32 todo_ff;
  todo_ff.fill(0xFF);
  std::string esperado;
  for (int i = 0; i < 31; ++i) esperado += "7f";
  EXPECT_EQ(hex(objetivo_efectivo(todo_ff, 10000)), esperado + "7e");
  EXPECT_EQ(hex(objetivo_efectivo(todo_ff, -5)), "7f" + std::string(62, 'f'));
}

TEST(Objetivo, EqualityPasses) {
  const Bytes32 t = desde_hex(con_ceros("00000000ffff"));
  EXPECT_TRUE(pasa(t, t));
  EXPECT_TRUE(pasa(desde_hex(con_ceros("00000000fffe")), t));
  EXPECT_FALSE(pasa(desde_hex(con_ceros("00000000ffff01")), t));
  EXPECT_FALSE(pasa(desde_hex(con_ceros("01")), t));
}

TEST(Cabecera, HashFieldsAndLayout) {
  std::string treinta;
  for (int i = 1; i <= 30; ++i) treinta += marco::hex(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(i)});
  std::string largo = "aabb" + std::string(64, '0');  // 34 bytes: only the last 32 count
  largo[66] = '7';
  struct Caso {
    std::string entrada;
    std::string campo;  // hex of the 32 bytes written into the header
  };
  const Caso casos[] = {
      {std::string(63, '0') + "1", con_ceros("01")},
      {treinta, [&] {
         std::string s;
         for (int i = 30; i >= 1; --i) s += marco::hex(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(i)});
         return s + "0000";
       }()},
      {std::string(63, '0'), con_ceros("")},  // odd length
      {"zz" + std::string(62, '0'), con_ceros("")},
      {"", con_ceros("")},
      {"AbCdEf", con_ceros("efcdab")},
      {largo, con_ceros("70")},
  };
  for (const auto& c : casos) EXPECT_EQ(hex(campo_hash(c.entrada)), c.campo) << c.entrada;

  Cabecera c{-1, std::string(63, '0') + "1", "AbCdEf", 0x01020304, 0x1d00ffff, 999};
  const auto b = serializar(c, 0xA1B2C3D4);
  const std::string h = marco::hex(std::span<const std::uint8_t>(b));
  EXPECT_EQ(h.substr(0, 8), "ffffffff");
  EXPECT_EQ(h.substr(8, 64), con_ceros("01"));
  EXPECT_EQ(h.substr(72, 64), con_ceros("efcdab"));
  EXPECT_EQ(h.substr(136, 24), "04030201" "ffff001d" "d4c3b2a1");

  const auto comp = compromiso(-2, 0x0102030405060708ULL, 0xAABBCCDD);
  EXPECT_EQ(marco::hex(std::span<const std::uint8_t>(comp)), "feffffff" "0807060504030201" "ddccbbaa");
}

// ---- The walk, against one candidate at a time with OpenSSL.

struct Recorrido {
  Cabecera cabecera;
  std::array<std::uint8_t, 16> comp{};
  std::vector<Bytes32> h;  // H of the first candidates of the walk, in order
};

Recorrido recorrido(std::uint64_t semilla, unsigned hilos, unsigned t, std::size_t cuantos) {
  std::mt19937_64 azar(semilla);
  Recorrido r;
  std::string previo, merkle;
  for (int i = 0; i < 32; ++i) {
    previo += marco::hex(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(azar())});
    merkle += marco::hex(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(azar())});
  }
  r.cabecera = Cabecera{static_cast<std::int32_t>(azar()), previo, merkle, static_cast<std::uint32_t>(azar()),
                        static_cast<std::uint32_t>(azar()), 0};
  r.comp = compromiso(static_cast<std::int32_t>(azar()), azar(), static_cast<std::uint32_t>(azar()));
  for (std::size_t k = 0; k < cuantos; ++k)
    r.h.push_back(hash_pok(r.cabecera, static_cast<std::uint32_t>(108 * (t + k * hilos)), r.comp));
  return r;
}

// The walk of thread t with `objetivo` must find the first candidate (in walk order) whose H
// passes, and count exactly the candidates before it.
void comprobar_recorrido(const Recorrido& r, const Bytes32& objetivo, unsigned hilos, unsigned t) {
  std::size_t esperado = 0;
  while (!pasa(r.h[esperado], objetivo)) ++esperado;
  for (Isa isa : isas_disponibles()) {
    const Trabajo w = preparar(r.cabecera, objetivo, r.comp, hilos, 300, std::chrono::steady_clock::now(), isa);
    Compartido c;
    recorrer(w, c, t);
    ASSERT_TRUE(c.resultado) << keccak::nombre(isa);
    EXPECT_EQ(c.resultado->first, 108 * (t + esperado * hilos)) << keccak::nombre(isa);
    EXPECT_EQ(c.resultado->second, r.h[esperado]) << keccak::nombre(isa);
    EXPECT_EQ(c.contador.load(), esperado) << keccak::nombre(isa);
    EXPECT_TRUE(c.parar.load());
  }
}

TEST(Recorrer, FirstPassInWalkOrderAndExactCount) {
  struct Caso {
    unsigned hilos, t;
    std::size_t rango;  // which H (by rank among the first 400) is the target
  };
  // Several candidates pass when the target is not the smallest H: the earliest in walk order
  // wins, and candidates after it in the same batch are not counted.
  const Caso casos[] = {{1, 0, 0}, {1, 0, 3}, {4, 2, 0}, {4, 2, 5}, {64, 63, 1}, {3, 1, 10}};
  std::uint64_t semilla = 7;
  for (const auto& caso : casos) {
    const Recorrido r = recorrido(++semilla, caso.hilos, caso.t, 400);
    auto orden = r.h;
    std::sort(orden.begin(), orden.end());
    comprobar_recorrido(r, orden[caso.rango], caso.hilos, caso.t);
  }
}

TEST(Recorrer, CountStaysExactAcrossClockChecks) {
  // A find beyond the first 65536 candidates: the count is handed over at each clock check
  // and at the end, and must still be exact.
  for (std::uint64_t semilla = 100;; ++semilla) {
    const Recorrido r = recorrido(semilla, 1, 0, 150'000);
    const auto minimo = std::min_element(r.h.begin(), r.h.end());
    if (minimo - r.h.begin() <= static_cast<std::ptrdiff_t>(kPeriodoReloj)) continue;
    comprobar_recorrido(r, *minimo, 1, 0);
    break;
  }
}

TEST(Recorrer, WalksTheWholeNonceSpace) {
  // A zero target never passes: thread t of 64 walks every index t + 64k below 39768216
  // (621379 of them for t < 24, 621378 after), the last batch only partly.
  const Cabecera cab{1, "", "", 0, 0x21000000, 0};
  const auto comp = compromiso(0, 0, 0);
  for (Isa isa : isas_disponibles()) {
    for (unsigned t : {23u, 24u}) {
      const Trabajo w = preparar(cab, Bytes32{}, comp, 64, 300, std::chrono::steady_clock::now(), isa);
      Compartido c;
      recorrer(w, c, t);
      EXPECT_FALSE(c.resultado);
      EXPECT_EQ(c.contador.load(), t < 24 ? 621'379u : 621'378u) << keccak::nombre(isa);
    }
  }
}

TEST(Recorrer, StopsAtTheClockCheckAndOnTheStopFlag) {
  const Cabecera cab{1, "", "", 0, 0x21000000, 0};
  const auto comp = compromiso(0, 0, 0);
  // limite 0: the first check ends the walk before any hash.
  Trabajo w = preparar(cab, Bytes32{}, comp, 1, 0, std::chrono::steady_clock::now(), keccak::mejor());
  Compartido c;
  recorrer(w, c, 0);
  EXPECT_EQ(c.contador.load(), 0u);
  // Another thread's find: the walk ends after its current batch.
  w.limite_s = 300;
  Compartido otro;
  otro.parar = true;
  recorrer(w, otro, 0);
  EXPECT_EQ(otro.contador.load(), keccak::kLote);
  EXPECT_FALSE(otro.resultado);
}

// ---- Whole searches.

TEST(Minar, OneThreadReproducesTheOneAtATimeSearch) {
  // bits 0x2000ffff: target 00 ff ff 00 ..., about one candidate in 256 passes.
  Cabecera cab{2, std::string(64, 'a'), "01", 1'700'000'000, 0x2000ffff, 0};
  for (std::int32_t karma : {0, 20000, -7}) {
    const auto comp = compromiso(karma, 5, 9);
    const Bytes32 objetivo = objetivo_efectivo(objetivo_desde_bits(cab.bits), karma);
    std::uint64_t k = 0;
    while (!pasa(hash_pok(cab, static_cast<std::uint32_t>(108 * k), comp), objetivo)) ++k;
    for (Isa isa : isas_disponibles()) {
      auto h = minar(cab, karma, 5, 9, 1, 60, Opciones{isa, false});
      ASSERT_TRUE(h) << keccak::nombre(isa);
      EXPECT_EQ(h->nonce, 108 * k);
      EXPECT_EQ(h->intentos, k);
      Bytes32 invertido = hash_pok(cab, h->nonce, comp);
      std::reverse(invertido.begin(), invertido.end());
      EXPECT_EQ(h->hash, hex(invertido));
      EXPECT_GE(h->segundos, 0.0);
      EXPECT_EQ(h->hashes_por_s, h->segundos > 0 ? static_cast<double>(h->intentos) / h->segundos : 0.0);
    }
  }
}

TEST(Minar, ManyThreadsFindAVerifiableNonce) {
  const Cabecera cab{1, "", std::string(64, 'F'), 12345, 0x1f7fffff, 0};  // about 1 in 512
  const auto comp = compromiso(300, 0, 0);
  const Bytes32 objetivo = objetivo_efectivo(objetivo_desde_bits(cab.bits), 300);
  for (unsigned hilos : {3u, 64u}) {
    auto h = minar(cab, 300, 0, 0, hilos, 120);
    ASSERT_TRUE(h) << hilos;
    EXPECT_EQ(h->nonce % 108, 0u);
    const Bytes32 hh = hash_pok(cab, h->nonce, comp);
    EXPECT_TRUE(pasa(hh, objetivo));
    Bytes32 invertido = hh;
    std::reverse(invertido.begin(), invertido.end());
    EXPECT_EQ(h->hash, hex(invertido));
  }
}

TEST(Minar, ThreadsTakingTurnsOnOneCpu) {
  // Eight threads taking turns on one CPU: each still walks its own nonces.
  const Opciones o{keccak::mejor(), false, 1};
  const Cabecera cab{1, "", "", 77, 0x1f7fffff, 0};
  auto h = minar(cab, 0, 0, 0, 8, 60, o);
  ASSERT_TRUE(h);
  EXPECT_TRUE(pasa(hash_pok(cab, h->nonce, compromiso(0, 0, 0)), objetivo_desde_bits(cab.bits)));
  EXPECT_FALSE(minar(Cabecera{1, "", "", 0, 0x21000000, 0}, 0, 0, 0, 8, 1, o));
}

TEST(Minar, NothingWithinTheLimit) {
  const Cabecera cab{1, "", "", 0, 0x21000000, 0};
  EXPECT_FALSE(minar(cab, 0, 0, 0, 64, 0));
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_FALSE(minar(cab, 0, 0, 0, 2, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(1));
}

}  // namespace
}  // namespace minero
