// A table keyed by outside text: entries in order of creation behind an open-addressing index of
// keyed hashes. Growing moves only the 8-byte slots, never the entries; a look-up of an absent
// key reads one slot, not a chain of scattered nodes. Entries leave only all at once, through
// `retener`, which rebuilds the index.
#pragma once

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marco/hash_texto.hpp"

namespace amenazas {

template <class V>
class TablaTexto {
 public:
  using Entrada = std::pair<std::string, V>;

  // The entry of `clave` (whose keyed hash is `hash`); when there was none, a new one holding
  // `si_nueva` (moved from only then), with `nueva` set.
  Entrada& obtener(std::string_view clave, std::uint64_t hash, bool& nueva, V&& si_nueva = V{}) {
    if ((lista_.size() + 1) * 2 > indice_.size()) crecer(indice_.empty() ? 64 : indice_.size() * 2);
    std::uint64_t& r = indice_[ranura_de(clave, hash)];
    nueva = r == 0;
    if (!nueva) return lista_[posicion(r)];
    lista_.emplace_back(std::string(clave), std::move(si_nueva));
    hashes_.push_back(hash);
    r = ranura(hash, lista_.size() - 1);
    return lista_.back();
  }
  Entrada& obtener(std::string_view clave, bool& nueva, V&& si_nueva = V{}) {
    return obtener(clave, marco::hash_texto(clave), nueva, std::move(si_nueva));
  }

  // Stores `v` under `clave` unless the key is there already; true when stored.
  bool emplace(std::string_view clave, V v) {
    bool nueva = false;
    obtener(clave, nueva, std::move(v));
    return nueva;
  }

  V* buscar(std::string_view clave) {
    if (indice_.empty()) return nullptr;
    const std::uint64_t r = indice_[ranura_de(clave, marco::hash_texto(clave))];
    return r ? &lista_[posicion(r)].second : nullptr;
  }
  const V* buscar(std::string_view clave) const { return const_cast<TablaTexto*>(this)->buscar(clave); }
  bool contains(std::string_view clave) const { return buscar(clave) != nullptr; }
  const V& at(std::string_view clave) const {
    if (const V* v = buscar(clave)) return *v;
    throw std::out_of_range("TablaTexto::at");
  }

  // Keeps the entries whose flag is set (one flag per entry, in order of creation), in order.
  void retener(const std::vector<bool>& conservar) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < lista_.size(); ++i) {
      if (!conservar[i]) continue;
      if (n != i) {
        lista_[n] = std::move(lista_[i]);
        hashes_[n] = hashes_[i];
      }
      ++n;
    }
    lista_.resize(n);
    hashes_.resize(n);
    std::size_t tam = 64;
    while ((n + 1) * 2 > tam) tam *= 2;
    crecer(tam);
  }

  // Room for `n` more entries without growing in between, so that slots fetched ahead stay put.
  void preparar(std::size_t n) {
    std::size_t tam = indice_.empty() ? 64 : indice_.size();
    while ((lista_.size() + n) * 2 > tam) tam *= 2;
    if (tam != indice_.size()) crecer(tam);
  }
  // Asks the processor for the slot of `hash` ahead of its look-up.
  void anticipar(std::uint64_t hash) const {
    if (!indice_.empty()) __builtin_prefetch(&indice_[hash & (indice_.size() - 1)]);
  }

  std::size_t size() const noexcept { return lista_.size(); }
  bool empty() const noexcept { return lista_.empty(); }
  // In order of creation.
  typename std::deque<Entrada>::const_iterator begin() const noexcept { return lista_.begin(); }
  typename std::deque<Entrada>::const_iterator end() const noexcept { return lista_.end(); }
  typename std::deque<Entrada>::iterator begin() noexcept { return lista_.begin(); }
  typename std::deque<Entrada>::iterator end() noexcept { return lista_.end(); }

 private:
  // A slot: the upper half of the key's hash, and its position in lista_ + 1 (0: empty).
  static std::uint64_t ranura(std::uint64_t hash, std::size_t pos) { return (hash & kAlta) | (pos + 1); }
  static std::size_t posicion(std::uint64_t r) { return (r & 0xffffffffULL) - 1; }
  static constexpr std::uint64_t kAlta = 0xffffffff00000000ULL;

  // The slot holding `clave`, or the empty one where it would go.
  std::size_t ranura_de(std::string_view clave, std::uint64_t hash) const {
    const std::size_t mascara = indice_.size() - 1;
    for (std::size_t i = hash & mascara;; i = (i + 1) & mascara) {
      const std::uint64_t r = indice_[i];
      if (r == 0 || ((r & kAlta) == (hash & kAlta) && lista_[posicion(r)].first == clave)) return i;
    }
  }

  void crecer(std::size_t tam) {
    indice_.assign(tam, 0);
    const std::size_t mascara = tam - 1;
    for (std::size_t p = 0; p < hashes_.size(); ++p) {
      std::size_t i = hashes_[p] & mascara;
      while (indice_[i] != 0) i = (i + 1) & mascara;
      indice_[i] = ranura(hashes_[p], p);
    }
  }

  std::deque<Entrada> lista_;           // element addresses stay put as it grows
  std::vector<std::uint64_t> hashes_;   // the keyed hash of each entry, in the same order
  std::vector<std::uint64_t> indice_;   // a power of two in size, at most half full
};

}  // namespace amenazas
