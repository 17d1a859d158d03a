// Positions of items found by their keyed hash: open addressing over 8-byte slots, each holding
// the upper half of an item's hash and its position + 1 (0: empty). The slot an item starts from
// comes from that same upper half, so the index grows, and follows a compaction of its items,
// from its slots alone, without reading an item or hashing a key again.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <algorithm>
#include <vector>

namespace amenazas {

class IndicePosiciones {
 public:
  IndicePosiciones() = default;
  IndicePosiciones(const IndicePosiciones& o) : tam_(o.tam_), bits_(o.bits_), ocupadas_(o.ocupadas_) {
    if (tam_) {
      ranuras_ = reservar(tam_);
      std::copy(o.ranuras_.get(), o.ranuras_.get() + tam_, ranuras_.get());
    }
  }
  IndicePosiciones& operator=(const IndicePosiciones& o) {
    if (this != &o) {
      IndicePosiciones copia(o);
      *this = std::move(copia);
    }
    return *this;
  }
  IndicePosiciones(IndicePosiciones&& o) noexcept { *this = std::move(o); }
  IndicePosiciones& operator=(IndicePosiciones&& o) noexcept {
    ranuras_ = std::move(o.ranuras_);
    tam_ = std::exchange(o.tam_, 0);
    bits_ = std::exchange(o.bits_, 0);
    ocupadas_ = std::exchange(o.ocupadas_, 0);
    return *this;
  }

  // The position whose item `igual(posicion)` accepts among those with `hash`, or -1.
  template <class Igual>
  std::int64_t buscar(std::uint64_t hash, Igual&& igual) const {
    if (tam_ == 0) return -1;
    const std::uint64_t f = fragmento(hash);
    const std::size_t mascara = tam_ - 1;
    for (std::size_t i = inicio(f);; i = (i + 1) & mascara) {
      const std::uint64_t r = ranuras_[i];
      if (r == 0) return -1;
      if ((r & kAlta) == f && igual(posicion(r))) return static_cast<std::int64_t>(posicion(r));
    }
  }
  // Adds `posicion` (below 2^32 - 1) under `hash` (not there yet), doubling first if needed.
  void poner(std::uint64_t hash, std::size_t posicion) {
    if ((ocupadas_ + 1) * 2 > tam_) crecer(tam_ == 0 ? 16 : tam_ * 2);
    colocar(fragmento(hash) | (posicion + 1));
    ++ocupadas_;
  }
  // Room for `n` more positions without growing in between (see anticipar).
  void preparar(std::size_t n) {
    std::size_t tam = tam_ == 0 ? 16 : tam_;
    while ((ocupadas_ + n) * 2 > tam) tam *= 2;
    if (tam != tam_) crecer(tam);
  }
  // Asks the processor for the first slot of `hash` ahead of its look-up.
  void anticipar(std::uint64_t hash) const {
    if (tam_) __builtin_prefetch(&ranuras_[inicio(fragmento(hash))]);
  }
  // After the items were compacted: `nueva[p]` is the new position of the item at p, or -1 if it went.
  void renumerar(const std::vector<std::int64_t>& nueva) {
    Ranuras viejas = std::move(ranuras_);
    const std::size_t tam_viejo = tam_;
    ocupadas_ = 0;
    for (std::size_t i = 0; i < tam_viejo; ++i)
      if (viejas[i] && nueva[posicion(viejas[i])] >= 0) ++ocupadas_;
    std::size_t tam = 16;
    while (ocupadas_ * 2 > tam) tam *= 2;
    ranuras_ = reservar(tam);
    tam_ = tam;
    bits_ = std::countr_zero(tam);
    for (std::size_t i = 0; i < tam_viejo; ++i) {
      const std::uint64_t r = viejas[i];
      if (r && nueva[posicion(r)] >= 0) colocar((r & kAlta) | (static_cast<std::uint64_t>(nueva[posicion(r)]) + 1));
    }
  }
  std::size_t size() const noexcept { return ocupadas_; }

 private:
  // Slots from calloc: a fresh block of zeros is not written over (its pages are touched only
  // as slots fill), where a vector would write every slot first.
  struct Libre {
    void operator()(std::uint64_t* p) const noexcept { std::free(p); }
  };
  using Ranuras = std::unique_ptr<std::uint64_t[], Libre>;
  static Ranuras reservar(std::size_t tam) {
    auto* p = static_cast<std::uint64_t*>(std::calloc(tam, sizeof(std::uint64_t)));
    if (!p) throw std::bad_alloc();
    return Ranuras(p);
  }

  static constexpr std::uint64_t kAlta = 0xffffffff00000000ULL;
  static std::uint64_t fragmento(std::uint64_t hash) { return hash & kAlta; }
  static std::size_t posicion(std::uint64_t r) { return static_cast<std::size_t>(r & 0xffffffffULL) - 1; }
  std::size_t inicio(std::uint64_t f) const { return static_cast<std::size_t>(f >> (64 - bits_)); }

  void colocar(std::uint64_t r) {
    const std::size_t mascara = tam_ - 1;
    std::size_t i = inicio(r & kAlta);
    while (ranuras_[i] != 0) i = (i + 1) & mascara;
    ranuras_[i] = r;
  }
  // Rebuilt in one pass over the old slots: copying them a few at a time over the following
  // insertions was measured slower (a look-up of an absent key then misses in both arrays).
  void crecer(std::size_t tam) {
    Ranuras viejas = std::move(ranuras_);
    const std::size_t tam_viejo = tam_;
    ranuras_ = reservar(tam);
    tam_ = tam;
    bits_ = std::countr_zero(tam);
    for (std::size_t i = 0; i < tam_viejo; ++i)
      if (viejas[i]) colocar(viejas[i]);
  }

  Ranuras ranuras_;                     // tam_ slots, a power of two, at most half full
  std::size_t tam_ = 0;
  int bits_ = 0;                        // log2 of the size
  std::size_t ocupadas_ = 0;
};

}  // namespace amenazas
