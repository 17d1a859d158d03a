/*
 * Holds Pertenencia's bits, which are made on first need and kept in step with the lists by counts
 * of the elements already set, plus the duplicate removal for lists read from elsewhere. A copy
 * starts without bits and copy assignment drops them; they are rebuilt from the lists on their
 * next use.
 */
#include "amenazas/distintos.hpp"

#include <algorithm>
#include <bitset>

namespace amenazas {

// The 65536 port bits are the 8 KiB cost; the counts let al_dia set only the elements appended
// since the last update.
struct Pertenencia::Bits {
  std::bitset<65536> puertos;
  std::bitset<256> flags;
  // Elements of each list already set in the bits.
  std::size_t vistos_puertos = 0;
  std::size_t vistos_flags = 0;
};

Pertenencia::Pertenencia() noexcept = default;
Pertenencia::Pertenencia(const Pertenencia&) noexcept {}
Pertenencia::Pertenencia(Pertenencia&&) noexcept = default;
Pertenencia& Pertenencia::operator=(Pertenencia&&) noexcept = default;
Pertenencia::~Pertenencia() = default;

Pertenencia& Pertenencia::operator=(const Pertenencia&) noexcept {
  bits_.reset();
  return *this;
}

Pertenencia::Bits& Pertenencia::bits() {
  if (!bits_) bits_ = std::make_unique<Bits>();
  return *bits_;
}

namespace {

// Brings the bits up to the list: the new tail is added; a list that shrank is read again.
template <std::size_t N, class T>
void al_dia(std::bitset<N>& b, std::size_t& vistos, const std::vector<T>& lista) {
  // A list shorter than the count has been changed by other means, so the bits are cleared and
  // read again from the start: bits built at 70 ports, then the list cut to 10, means all 10 are
  // set again before the test.
  if (lista.size() < vistos) {
    b.reset();
    vistos = 0;
  }
  for (; vistos < lista.size(); ++vistos) b.set(lista[vistos]);
}

template <std::size_t N, class T>
bool anadir_en_bits(std::bitset<N>& b, std::size_t& vistos, std::vector<T>& lista, T v) {
  al_dia(b, vistos, lista);
  if (b.test(v)) return false;
  b.set(v);
  lista.push_back(v);
  ++vistos;
  return true;
}

template <std::size_t N, class T>
void quitar_repetidos(std::vector<T>& lista) {
  // Longer lists use a local bitset instead; either way [80, 22, 80, 443] becomes [80, 22, 443].
  if (lista.size() <= 64) {  // short lists (nearly all): no bits to clear
    auto fin = lista.begin();
    for (auto it = lista.begin(); it != lista.end(); ++it)
      if (std::find(lista.begin(), fin, *it) == fin) *fin++ = *it;
    lista.erase(fin, lista.end());
    return;
  }
  std::bitset<N> visto;
  std::size_t n = 0;
  for (const T v : lista) {
    if (visto.test(v)) continue;
    visto.set(v);
    lista[n++] = v;
  }
  lista.resize(n);
}

}  // namespace

bool Pertenencia::anadir_con_bits(std::vector<std::uint16_t>& puertos, std::uint16_t v) {
  Bits& b = bits();
  return anadir_en_bits(b.puertos, b.vistos_puertos, puertos, v);
}

bool Pertenencia::anadir_con_bits(std::vector<std::uint8_t>& flags, std::uint8_t v) {
  Bits& b = bits();
  return anadir_en_bits(b.flags, b.vistos_flags, flags, v);
}

void sin_repetidos(std::vector<std::uint16_t>& puertos) { quitar_repetidos<65536>(puertos); }
void sin_repetidos(std::vector<std::uint8_t>& flags) { quitar_repetidos<256>(flags); }

}  // namespace amenazas
