/*
 * Reference-counted names, a per-store table that hands out one shared object per text and prunes
 * the names only it still holds, and a list of names whose first entry lives inline. Each Nombre
 * owns at most one block holding count, length, hash and text; copies raise the count and the last
 * holder frees the block. Nombres keeps its names in a vector with a hash index of their
 * positions, and podar compacts both together. ListaNombres moves to a heap array when a second
 * name arrives, and builds its position index only when a lookup finds it past kBarrido names.
 */
#include "amenazas/nombres.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "marco/hash_texto.hpp"

namespace amenazas {

// The text follows the header in the same allocation.
struct Nombre::Bloque {
  std::atomic<std::uint32_t> usos;
  std::uint32_t largo;
  std::uint64_t hash;
  const char* texto() const noexcept { return reinterpret_cast<const char*>(this + 1); }
};

namespace {
// Empty names hold no block, so their hash is computed once here, keeping hash() equal to
// hash_texto of the empty text.
std::uint64_t hash_vacio() {
  static const std::uint64_t h = marco::hash_texto({});
  return h;
}
}  // namespace

Nombre::Nombre(std::string_view texto) : Nombre(texto, texto.empty() ? 0 : marco::hash_texto(texto)) {}

Nombre::Nombre(std::string_view texto, std::uint64_t hash) {
  if (texto.empty()) return;
  // One allocation for header and text; the count starts at 1 for this holder. No terminator is
  // written, so the text must always be read with largo.
  void* memoria = ::operator new(sizeof(Bloque) + texto.size());
  b_ = new (memoria) Bloque{{1}, static_cast<std::uint32_t>(texto.size()), hash};
  std::memcpy(reinterpret_cast<char*>(b_ + 1), texto.data(), texto.size());
}

Nombre::Nombre(const Nombre& o) noexcept : b_(o.b_) {
  if (b_) b_->usos.fetch_add(1, std::memory_order_relaxed);
}

// Copy then swap: self-assignment is harmless, and the old block is released when copia is
// destroyed.
Nombre& Nombre::operator=(const Nombre& o) noexcept {
  Nombre copia(o);
  std::swap(b_, copia.b_);
  return *this;
}

// Swapping hands this object's old block to o, which releases it when o is destroyed.
Nombre& Nombre::operator=(Nombre&& o) noexcept {
  std::swap(b_, o.b_);
  return *this;
}

Nombre::~Nombre() {
  // Only the holder taking the count from 1 to 0 frees the block; acq_rel orders the other
  // holders' last uses before the free.
  if (b_ && b_->usos.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b_->~Bloque();
    ::operator delete(b_);
  }
}

std::string_view Nombre::texto() const noexcept { return b_ ? std::string_view(b_->texto(), b_->largo) : std::string_view(); }
std::uint64_t Nombre::hash() const noexcept { return b_ ? b_->hash : hash_vacio(); }
std::uint32_t Nombre::usos() const noexcept { return b_ ? b_->usos.load(std::memory_order_relaxed) : 0; }

// ---------------------------------------------------------------------------------------------

Nombre Nombres::nombre(std::string_view texto) {
  if (texto.empty()) return {};
  const std::uint64_t h = marco::hash_texto(texto);
  const std::int64_t p = indice_.buscar(h, [&](std::size_t i) { return nombres_[i].texto() == texto; });
  if (p >= 0) return nombres_[static_cast<std::size_t>(p)];
  // A new text is appended and its position indexed, so a second nombre("x") finds position 0 and
  // returns the same object.
  nombres_.emplace_back(texto, h);
  indice_.poner(h, nombres_.size() - 1);
  return nombres_.back();
}

Nombre Nombres::nombre(const Nombre& n) {
  if (n.texto().empty()) return {};
  const std::int64_t p = indice_.buscar(n.hash(), [&](std::size_t i) { return nombres_[i] == n; });
  if (p >= 0) return nombres_[static_cast<std::size_t>(p)];
  nombres_.push_back(n);
  indice_.poner(n.hash(), nombres_.size() - 1);
  // The table now shares n's own block, so the caller's object becomes the store's.
  return n;
}

void Nombres::podar() {
  // Example: with poda_ 64 and 100 names of which 30 survive, poda_ becomes max(64, 60) = 64.
  if (nombres_.size() < poda_) return;
  std::vector<std::int64_t> nueva(nombres_.size(), -1);
  std::size_t n = 0;
  for (std::size_t i = 0; i < nombres_.size(); ++i) {
    // A count of 1 means the vector's own copy is the only holder.
    if (nombres_[i].usos() == 1) continue;  // only the table holds it
    if (n != i) nombres_[n] = std::move(nombres_[i]);
    nueva[i] = static_cast<std::int64_t>(n++);
  }
  nombres_.resize(n);
  // nueva maps each old position to its new one, or to -1 when dropped, so index entries follow
  // the moved names.
  indice_.renumerar(nueva);
  poda_ = std::max<std::size_t>(64, n * 2);
}

// ---------------------------------------------------------------------------------------------

ListaNombres::ListaNombres() noexcept : uno_() {}

ListaNombres::ListaNombres(std::initializer_list<Nombre> nombres) : uno_() {
  for (const auto& n : nombres) poner(n);
}

ListaNombres::ListaNombres(const std::vector<std::string>& textos) : uno_() {
  for (const auto& t : textos) poner(Nombre(t));
}

ListaNombres::ListaNombres(const ListaNombres& o) : uno_() {
  for (const auto& n : o) poner(n);
}

ListaNombres& ListaNombres::operator=(const ListaNombres& o) {
  if (this != &o) {
    ListaNombres copia(o);
    *this = std::move(copia);
  }
  return *this;
}

ListaNombres::ListaNombres(ListaNombres&& o) noexcept : uno_() {
  *this = std::move(o);
}

ListaNombres& ListaNombres::operator=(ListaNombres&& o) noexcept {
  if (this == &o) return *this;
  soltar();
  // An inline source is moved as a name; otherwise the heap array is taken and o is put back into
  // the inline state so its destructor frees nothing.
  if (o.cap_ <= 1) {
    uno_ = std::move(o.uno_);
  } else {
    // The union's active member changes: the inline name must be destroyed before the pointer is
    // written.
    uno_.~Nombre();
    muchos_ = o.muchos_;
    cap_ = o.cap_;
    new (&o.uno_) Nombre();
    o.cap_ = 1;
  }
  n_ = o.n_;
  o.n_ = 0;
  indice_ = std::move(o.indice_);
  return *this;
}

ListaNombres::~ListaNombres() { soltar(); }

void ListaNombres::soltar() noexcept {
  // The inline name stays alive and is only emptied, as the union requires while cap_ is 1.
  if (cap_ <= 1) {
    uno_ = Nombre();
  } else {
    for (std::uint32_t i = 0; i < n_; ++i) muchos_[i].~Nombre();
    ::operator delete(muchos_);
    new (&uno_) Nombre();
    cap_ = 1;
  }
  n_ = 0;
  indice_.reset();
}

void ListaNombres::crecer() {
  // Capacity goes 1, 4, 8, 16…: the second name triggers the first heap array.
  const std::uint32_t cap = cap_ <= 1 ? 4 : cap_ * 2;
  auto* nuevo = static_cast<Nombre*>(::operator new(sizeof(Nombre) * cap));
  Nombre* viejo = datos();
  for (std::uint32_t i = 0; i < n_; ++i) {
    new (&nuevo[i]) Nombre(std::move(viejo[i]));
    viejo[i].~Nombre();
  }
  if (cap_ > 1) ::operator delete(viejo);  // (the inline name, full when this runs, was destroyed above)
  muchos_ = nuevo;
  cap_ = cap;
}

bool operator==(const ListaNombres& a, const ListaNombres& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

bool operator==(const ListaNombres& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (!(a[i] == std::string_view(b[i]))) return false;
  return true;
}

bool ListaNombres::contiene(const Nombre& n) const {
  // Beyond kBarrido names the index is filled once from every current name; poner keeps it
  // complete afterwards.
  if (n_ <= kBarrido) {
    for (const auto& x : *this)
      if (x == n) return true;
    return false;
  }
  if (!indice_) {
    indice_ = std::make_unique<IndicePosiciones>();
    indice_->preparar(n_);
    const Nombre* d = datos();
    for (std::size_t i = 0; i < n_; ++i) {
      if (i + 16 < n_) d[i + 16].anticipar();  // the name, then its slot, ahead of their turn
      if (i + 8 < n_) indice_->anticipar(d[i + 8].hash());
      indexar(i);
    }
  }
  return indice_->buscar(n.hash(), [&](std::size_t p) { return datos()[p] == n; }) >= 0;
}

void ListaNombres::indexar(std::size_t posicion) const {
  const Nombre& n = datos()[posicion];
  // A repeat is not indexed again: the first stays.
  if (indice_->buscar(n.hash(), [&](std::size_t p) { return datos()[p] == n; }) < 0) indice_->poner(n.hash(), posicion);
}

bool ListaNombres::anadir(const Nombre& n) {
  if (contiene(n)) return false;
  poner(n);
  return true;
}

void ListaNombres::poner(Nombre n) {
  if (n_ == cap_) crecer();
  Nombre* d = datos();
  if (cap_ <= 1) d[n_] = std::move(n);  // the inline name is always alive
  else new (&d[n_]) Nombre(std::move(n));
  ++n_;
  if (indice_) indexar(n_ - 1);
}

bool ListaNombres::contiene_objeto(const Nombre& n) const {
  for (const auto& x : *this)
    if (x.comparte(n)) return true;
  return false;
}

void ListaNombres::internar(Nombres& tabla) {
  Nombre* d = datos();
  for (std::uint32_t i = 0; i < n_; ++i) {
    if (i + 16 < n_) d[i + 16].anticipar();  // the name, then its slot, ahead of their turn
    if (i + 8 < n_) tabla.anticipar(d[i + 8]);
    // Assigning releases the list's hold on its previous object, which may then be freed.
    d[i] = tabla.nombre(d[i]);
  }
}

}  // namespace amenazas
