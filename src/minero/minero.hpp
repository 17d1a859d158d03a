// Proof-of-Karma search: the header and karma commitment, the effective target, and a bounded
// multi-threaded walk over the nonces that are multiples of 108. Pure CPU; no I/O.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "minero/turnos_cpu.hpp"
#include "minero/keccak.hpp"

namespace minero {

using Bytes32 = std::array<std::uint8_t, 32>;  // big-endian numbers: byte 0 most significant

struct Cabecera {
  std::int32_t version = 0;
  std::string hash_previo;  // hex, display order
  std::string merkle_root;  // hex, display order
  std::uint32_t tiempo = 0;
  std::uint32_t bits = 0;
  std::uint32_t nonce = 0;  // ignored: the search writes its own
};

struct Hallazgo {
  std::uint32_t nonce = 0;
  std::string hash;            // H byte-reversed, 64 lower-case hex digits
  std::uint64_t intentos = 0;  // candidates that failed, over all threads
  double segundos = 0.0;
  double hashes_por_s = 0.0;
};

inline constexpr std::uint32_t kMultiploNonce = 108;
// Indices i with 108 * i below 2^32.
inline constexpr std::uint64_t kIndices = 39'768'216;
// Candidates between two looks at the clock and the shared counter.
inline constexpr std::uint64_t kPeriodoReloj = 65'536;

// A hex hash field as it goes into the header: decoded (odd length or a bad digit gives
// nothing), reversed, the first 32 bytes kept, zero-filled.
Bytes32 campo_hash(std::string_view hex);
std::array<std::uint8_t, 80> serializar(const Cabecera& c, std::uint32_t nonce);
std::array<std::uint8_t, 16> compromiso(std::int32_t karma_score, std::uint64_t nuvel_quemado, std::uint32_t edad_bloques);

// The compact target; the 0x800000 bit is dropped, never a sign.
Bytes32 objetivo_desde_bits(std::uint32_t bits);
// Halved for negative karma; otherwise scaled by (10000 + min(karma, 10000) / 2) / 10000 byte by
// byte, each byte's product floored before the carry is added (not a 256-bit multiply).
Bytes32 objetivo_efectivo(const Bytes32& objetivo, std::int32_t karma_score);

// H <= target, both big-endian.
bool pasa(const Bytes32& h, const Bytes32& objetivo);

struct Opciones {
  keccak::Isa isa = keccak::mejor();
  // Search threads run at the lowest CPU priority (idle policy, nice 19) so that the request
  // threads always come first.
  bool prioridad_baja = true;
  // Threads of this search hashing at once (the others wait their turn); 0: all of them.
  unsigned simultaneos = 0;
};

// Searches with `hilos` threads (1 to 64) for up to `limite_s` seconds. Blocks until every
// thread has ended. Nothing: no pass within the limit or the nonce space, or a thread failed.
std::optional<Hallazgo> minar(const Cabecera& cabecera, std::int32_t karma_score, std::uint64_t nuvel_quemado,
                              std::uint32_t edad_bloques, unsigned hilos, std::uint32_t limite_s,
                              const Opciones& opciones = {});

// ---- The parts of a search, exposed for tests of the walk rules.

// What every thread of one search reads (each thread holds its own copy).
struct Trabajo {
  keccak::Plantilla plantilla;
  std::array<std::uint64_t, 4> objetivo{};  // the effective target as big-endian words
  unsigned hilos = 1;
  std::uint32_t limite_s = 0;
  std::chrono::steady_clock::time_point inicio;
  keccak::Funcion lote = nullptr;
  TurnosCpu* turnos_cpu = nullptr;  // turns of this search: one is held while hashing
};
Trabajo preparar(const Cabecera& cabecera, const Bytes32& objetivo, std::span<const std::uint8_t, 16> compromiso,
                 unsigned hilos, std::uint32_t limite_s, std::chrono::steady_clock::time_point inicio,
                 keccak::Isa isa);

// What the threads of one search share.
struct Compartido {
  std::atomic<bool> parar{false};
  std::atomic<std::uint64_t> contador{0};
  std::mutex m;
  // Guarded by m; the last finder's store wins.
  std::optional<std::pair<std::uint32_t, Bytes32>> resultado;
};

// Thread t's walk: nonces 108 * (t + k * hilos) in order, one batch of keccak::kLote at a time,
// counted exactly as one candidate at a time would be (candidates after a find are not).
void recorrer(const Trabajo& w, Compartido& c, unsigned t);

}  // namespace minero
