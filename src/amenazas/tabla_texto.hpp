// A table keyed by outside text: entries in order of creation behind an index of keyed hashes
// (indice.hpp). Growing moves only the 8-byte slots, never the entries; a look-up of an absent
// key reads one slot, not a chain of scattered nodes. Entries leave only all at once, through
// `retener`.
#pragma once

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "amenazas/indice.hpp"
#include "marco/hash_texto.hpp"

namespace amenazas {

template <class V>
class TablaTexto {
 public:
  using Entrada = std::pair<std::string, V>;

  // The entry of `clave` (whose keyed hash is `hash`); when there was none, a new one holding
  // `si_nueva` (moved from only then), with `nueva` set.
  Entrada& obtener(std::string_view clave, std::uint64_t hash, bool& nueva, V&& si_nueva = V{}) {
    const std::int64_t p = buscar_posicion(clave, hash);
    nueva = p < 0;
    if (!nueva) return lista_[static_cast<std::size_t>(p)];
    lista_.emplace_back(std::string(clave), std::move(si_nueva));
    indice_.poner(hash, lista_.size() - 1);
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
    const std::int64_t p = buscar_posicion(clave, marco::hash_texto(clave));
    return p < 0 ? nullptr : &lista_[static_cast<std::size_t>(p)].second;
  }
  const V* buscar(std::string_view clave) const { return const_cast<TablaTexto*>(this)->buscar(clave); }
  bool contains(std::string_view clave) const { return buscar(clave) != nullptr; }
  const V& at(std::string_view clave) const {
    if (const V* v = buscar(clave)) return *v;
    throw std::out_of_range("TablaTexto::at");
  }

  // Keeps the entries whose flag is set (one flag per entry, in order of creation), in order.
  void retener(const std::vector<bool>& conservar) {
    std::vector<std::int64_t> nueva(lista_.size(), -1);
    std::size_t n = 0;
    for (std::size_t i = 0; i < lista_.size(); ++i) {
      if (!conservar[i]) continue;
      if (n != i) lista_[n] = std::move(lista_[i]);
      nueva[i] = static_cast<std::int64_t>(n++);
    }
    lista_.resize(n);
    indice_.renumerar(nueva);
  }

  // Room for `n` more entries without the index growing in between (see anticipar).
  void preparar(std::size_t n) { indice_.preparar(n); }
  // Asks the processor for the first slot of `hash` ahead of its look-up.
  void anticipar(std::uint64_t hash) const { indice_.anticipar(hash); }

  std::size_t size() const noexcept { return lista_.size(); }
  bool empty() const noexcept { return lista_.empty(); }
  // In order of creation.
  typename std::deque<Entrada>::const_iterator begin() const noexcept { return lista_.begin(); }
  typename std::deque<Entrada>::const_iterator end() const noexcept { return lista_.end(); }
  typename std::deque<Entrada>::iterator begin() noexcept { return lista_.begin(); }
  typename std::deque<Entrada>::iterator end() noexcept { return lista_.end(); }

 private:
  std::int64_t buscar_posicion(std::string_view clave, std::uint64_t hash) const {
    return indice_.buscar(hash, [&](std::size_t p) { return lista_[p].first == clave; });
  }

  std::deque<Entrada> lista_;  // element addresses stay put as it grows
  IndicePosiciones indice_;
};

}  // namespace amenazas
