// Positions of items found by their keyed hash: open addressing over 8-byte slots, each holding
// the upper half of an item's hash and its position + 1 (0: empty). The slot an item starts from
// comes from that same upper half, so the index grows, and follows a compaction of its items,
// from its slots alone, without reading an item or hashing a key again.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace amenazas {

class IndicePosiciones {
 public:
  // The position whose item `igual(posicion)` accepts among those with `hash`, or -1.
  template <class Igual>
  std::int64_t buscar(std::uint64_t hash, Igual&& igual) const {
    if (ranuras_.empty()) return -1;
    const std::uint64_t f = fragmento(hash);
    const std::size_t mascara = ranuras_.size() - 1;
    for (std::size_t i = inicio(f);; i = (i + 1) & mascara) {
      const std::uint64_t r = ranuras_[i];
      if (r == 0) return -1;
      if ((r & kAlta) == f && igual(posicion(r))) return static_cast<std::int64_t>(posicion(r));
    }
  }
  // Adds `posicion` (below 2^32 - 1) under `hash` (not there yet), doubling first if needed.
  void poner(std::uint64_t hash, std::size_t posicion) {
    if ((ocupadas_ + 1) * 2 > ranuras_.size()) crecer(ranuras_.empty() ? 16 : ranuras_.size() * 2);
    colocar(fragmento(hash) | (posicion + 1));
    ++ocupadas_;
  }
  // Room for `n` more positions without growing in between (see anticipar).
  void preparar(std::size_t n) {
    std::size_t tam = ranuras_.empty() ? 16 : ranuras_.size();
    while ((ocupadas_ + n) * 2 > tam) tam *= 2;
    if (tam != ranuras_.size()) crecer(tam);
  }
  // Asks the processor for the first slot of `hash` ahead of its look-up.
  void anticipar(std::uint64_t hash) const {
    if (!ranuras_.empty()) __builtin_prefetch(&ranuras_[inicio(fragmento(hash))]);
  }
  // After the items were compacted: `nueva[p]` is the new position of the item at p, or -1 if it went.
  void renumerar(const std::vector<std::int64_t>& nueva) {
    std::vector<std::uint64_t> viejas;
    viejas.swap(ranuras_);
    ocupadas_ = 0;
    for (const std::uint64_t r : viejas)
      if (r && nueva[posicion(r)] >= 0) ++ocupadas_;
    std::size_t tam = 16;
    while (ocupadas_ * 2 > tam) tam *= 2;
    ranuras_.assign(tam, 0);
    bits_ = std::countr_zero(tam);
    for (const std::uint64_t r : viejas)
      if (r && nueva[posicion(r)] >= 0) colocar((r & kAlta) | (static_cast<std::uint64_t>(nueva[posicion(r)]) + 1));
  }
  std::size_t size() const noexcept { return ocupadas_; }

 private:
  static constexpr std::uint64_t kAlta = 0xffffffff00000000ULL;
  static std::uint64_t fragmento(std::uint64_t hash) { return hash & kAlta; }
  static std::size_t posicion(std::uint64_t r) { return static_cast<std::size_t>(r & 0xffffffffULL) - 1; }
  std::size_t inicio(std::uint64_t f) const { return static_cast<std::size_t>(f >> (64 - bits_)); }

  void colocar(std::uint64_t r) {
    const std::size_t mascara = ranuras_.size() - 1;
    std::size_t i = inicio(r & kAlta);
    while (ranuras_[i] != 0) i = (i + 1) & mascara;
    ranuras_[i] = r;
  }
  // Rebuilt in one pass over the old slots: copying them a few at a time over the following
  // insertions was measured slower (a look-up of an absent key then misses in both arrays).
  void crecer(std::size_t tam) {
    std::vector<std::uint64_t> viejas(tam, 0);
    viejas.swap(ranuras_);
    bits_ = std::countr_zero(tam);
    for (const std::uint64_t r : viejas)
      if (r) colocar(r);
  }

  std::vector<std::uint64_t> ranuras_;  // a power of two in size, at most half full
  int bits_ = 0;                        // log2 of the size
  std::size_t ocupadas_ = 0;
};

}  // namespace amenazas
