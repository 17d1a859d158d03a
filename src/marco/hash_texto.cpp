/*
 * Implements SipHash-1-3: one compression round per 8-byte word and three finalisation rounds,
 * keyed by 128 bits drawn once per process. Words are read little-endian whatever the host order,
 * so a given key and text hash alike on every platform.
 */
#include "marco/hash_texto.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <random>

namespace marco {

namespace {

struct Estado {
  std::uint64_t v0, v1, v2, v3;

  void ronda() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void comprimir(std::uint64_t m) {
    v3 ^= m;
    ronda();
    v0 ^= m;
  }
};

std::uint64_t le64(const char* p) {
  std::uint64_t m;
  std::memcpy(&m, p, 8);
  if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
  return m;
}

ClaveHash clave_del_proceso() {
  unsigned char b[16];
  std::size_t leidos = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so it is called until 16 bytes
  // are in. Any error other than EINTR stops the loop and leads to the fallback.
  while (leidos < sizeof b) {
    const ssize_t n = ::getrandom(b + leidos, sizeof b - leidos, 0);
    if (n > 0) {
      leidos += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (leidos < sizeof b) {  // no getrandom (very old kernel): the library's own source
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  ClaveHash c;
  std::memcpy(&c.k0, b, 8);
  std::memcpy(&c.k1, b + 8, 8);
  return c;
}

}  // namespace

std::uint64_t siphash13(const ClaveHash& clave, std::string_view datos) {
  // The key is mixed with the four fixed SipHash initialisation constants.
  Estado s{clave.k0 ^ 0x736f6d6570736575ULL, clave.k1 ^ 0x646f72616e646f6dULL, clave.k0 ^ 0x6c7967656e657261ULL,
           clave.k1 ^ 0x7465646279746573ULL};
  const char* p = datos.data();
  const std::size_t n = datos.size();
  const char* fin = p + (n & ~std::size_t{7});
  for (; p != fin; p += 8) s.comprimir(le64(p));
  // The last word holds the length's low byte in its top byte plus the 0 to 7 leftover bytes. An
  // 11-byte text gives one full word, then 11 << 56 ORed with 3 bytes.
  std::uint64_t ultimo = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = 0; i < (n & 7); ++i) ultimo |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  s.comprimir(ultimo);
  // XORing 0xff into v2 marks the start of finalisation.
  s.v2 ^= 0xff;
  s.ronda();
  s.ronda();
  s.ronda();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t hash_texto(std::string_view texto) {
  // As a function-local static, the key is drawn on the first call only, and its initialisation is
  // thread-safe.
  static const ClaveHash clave = clave_del_proceso();
  return siphash13(clave, texto);
}

}  // namespace marco
