// Lists of distinct ports and flag bytes in order of first sight, with membership bits beside
// them once a list outgrows a short scan: a record with a few ports pays one pointer, one with
// many pays 8 KiB of bits and each look-up is one bit, however long the list grows.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace amenazas {

// The bits of one record's two lists. They are a cache of the lists: a copy starts without
// them, and they are rebuilt from the lists when next needed. Lists that have bits grow only
// through `anadir` (a list replaced by another of the same length would not be seen).
class Pertenencia {
 public:
  // Lists up to these lengths are scanned; past them the bits are built.
  static constexpr std::size_t kBarridoPuertos = 64;
  static constexpr std::size_t kBarridoFlags = 32;

  Pertenencia() noexcept;
  Pertenencia(const Pertenencia&) noexcept;
  Pertenencia& operator=(const Pertenencia&) noexcept;
  Pertenencia(Pertenencia&&) noexcept;
  Pertenencia& operator=(Pertenencia&&) noexcept;
  ~Pertenencia();

  // Appends `v` unless the list holds it already; true when appended. A short list is scanned
  // here (inline: the sensor intake folds every event through it).
  bool anadir(std::vector<std::uint16_t>& puertos, std::uint16_t v) {
    if (!bits_ && puertos.size() < kBarridoPuertos) return anadir_barriendo(puertos, v);
    return anadir_con_bits(puertos, v);
  }
  bool anadir(std::vector<std::uint8_t>& flags, std::uint8_t v) {
    if (!bits_ && flags.size() < kBarridoFlags) return anadir_barriendo(flags, v);
    return anadir_con_bits(flags, v);
  }

  bool con_bits() const noexcept { return bits_ != nullptr; }

 private:
  template <class T>
  static bool anadir_barriendo(std::vector<T>& lista, T v) {
    for (const T x : lista)
      if (x == v) return false;
    lista.push_back(v);
    return true;
  }
  bool anadir_con_bits(std::vector<std::uint16_t>& puertos, std::uint16_t v);
  bool anadir_con_bits(std::vector<std::uint8_t>& flags, std::uint8_t v);

  struct Bits;
  Bits& bits();
  std::unique_ptr<Bits> bits_;
};

// Keeps the first sight of each value, in order: lists read from peers and from the store file
// may repeat values.
void sin_repetidos(std::vector<std::uint16_t>& puertos);
void sin_repetidos(std::vector<std::uint8_t>& flags);

}  // namespace amenazas
