// Node names, stored once and shared by every record and pulse that names them, and lists of
// them in order of first report. A peer's batch names its node once but that name joins every
// record it sends; as a shared object it costs its length once, not once per record.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "amenazas/indice.hpp"

namespace amenazas {

// An immutable name behind a reference count (atomic: records and pulses move between
// threads). The empty name holds nothing. The text's keyed hash is kept beside it, so that
// names of equal length are told apart without reading their texts.
class Nombre {
 public:
  Nombre() noexcept = default;
  explicit Nombre(std::string_view texto);
  // `hash` must be marco::hash_texto(texto), already computed by the caller.
  Nombre(std::string_view texto, std::uint64_t hash);
  Nombre(const Nombre& o) noexcept;
  Nombre(Nombre&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  Nombre& operator=(const Nombre& o) noexcept;
  Nombre& operator=(Nombre&& o) noexcept;
  Nombre& operator=(std::string_view texto) { return *this = Nombre(texto); }
  ~Nombre();

  std::string_view texto() const noexcept;
  operator std::string_view() const noexcept { return texto(); }
  std::uint64_t hash() const noexcept;
  // The same stored object, not merely the same text.
  bool comparte(const Nombre& o) const noexcept { return b_ == o.b_; }
  // Holders of the stored object (0 for the empty name).
  std::uint32_t usos() const noexcept;
  // Asks the processor for the stored object ahead of its use.
  void anticipar() const noexcept { __builtin_prefetch(b_); }

  friend bool operator==(const Nombre& a, const Nombre& b) noexcept {
    return a.b_ == b.b_ || (a.hash() == b.hash() && a.texto() == b.texto());
  }
  friend bool operator==(const Nombre& a, std::string_view b) noexcept { return a.texto() == b; }

 private:
  struct Bloque;
  Bloque* b_ = nullptr;
};

// The names of one store: equal texts come back as one shared object, so that its lists
// compare names by their object. The store calls `podar` where names may have lost their last
// holder (records evicted, pulses expired).
class Nombres {
 public:
  Nombre nombre(std::string_view texto);
  Nombre nombre(const Nombre& n);
  std::size_t size() const noexcept { return nombres_.size(); }
  // Asks the processor for where `n` would be found, ahead of nombre(n).
  void anticipar(const Nombre& n) const { indice_.anticipar(n.hash()); }

  // Drops the names only the table still holds, once it has doubled since the last time: a
  // pass reads every name, so its work stays a fraction of the insertions'.
  void podar();

  std::vector<Nombre> nombres_;
  IndicePosiciones indice_;
  std::size_t poda_ = 64;  // size that triggers the next pruning
};

// Names in order of first report. Repeats are kept as they came (a peer's list is stored as it
// is sent); `anadir` appends only a name not yet there. Past a few names a hashed index of
// positions answers membership, so merging long lists stays linear. One name is held inline
// (most addresses are reported by one node): 24 bytes and no allocation of its own.
class ListaNombres {
 public:
  static constexpr std::size_t kBarrido = 16;  // lists up to this length are scanned

  ListaNombres() noexcept;
  ListaNombres(std::initializer_list<Nombre> nombres);
  ListaNombres(const std::vector<std::string>& textos);  // NOLINT: records built from plain text
  ListaNombres(const ListaNombres& o);
  ListaNombres& operator=(const ListaNombres& o);
  ListaNombres(ListaNombres&& o) noexcept;
  ListaNombres& operator=(ListaNombres&& o) noexcept;
  ~ListaNombres();

  // Appends unless an equal name is there; true when appended.
  bool anadir(const Nombre& n);
  // Appends even a repeat.
  void poner(Nombre n);
  bool contiene(const Nombre& n) const;
  // Whether `n`'s very object is in the list: for lists and names of one store (Nombres), where
  // equal texts are one object, the same answer as contiene, by one pass of pointers.
  bool contiene_objeto(const Nombre& n) const;
  // Each name replaced by the store's equal one (same texts, same order).
  void internar(Nombres& tabla);

  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  const Nombre& operator[](std::size_t i) const noexcept { return datos()[i]; }
  const Nombre& front() const noexcept { return datos()[0]; }
  const Nombre* begin() const noexcept { return datos(); }
  const Nombre* end() const noexcept { return datos() + n_; }

  friend bool operator==(const ListaNombres& a, const ListaNombres& b);
  friend bool operator==(const ListaNombres& a, const std::vector<std::string>& b);

 private:
  const Nombre* datos() const noexcept { return cap_ <= 1 ? &uno_ : muchos_; }
  Nombre* datos() noexcept { return cap_ <= 1 ? &uno_ : muchos_; }
  void crecer();
  void soltar() noexcept;  // destroys the names and frees their array; back to one inline empty name
  void indexar(std::size_t posicion) const;

  union {
    Nombre uno_;       // alive while cap_ is 1
    Nombre* muchos_;   // alive while cap_ is above 1: an array of cap_ slots, n_ of them names
  };
  std::uint32_t n_ = 0;
  std::uint32_t cap_ = 1;
  mutable std::unique_ptr<IndicePosiciones> indice_;  // built on the first look-up past kBarrido names
};

}  // namespace amenazas
