/*
 * Maps an address to its threat profile: profiles sit in a deque in order of creation, and an
 * index of keyed hashes gives each one's position. Each look-up hashes the address once and
 * confirms a match by comparing the stored address.
 */
#include "amenazas/perfiles.hpp"

#include "marco/hash_texto.hpp"

namespace amenazas {

namespace {
// Keyed: addresses are chosen by whoever sends the events.
std::uint64_t hash_de(std::string_view ip) { return marco::hash_texto(ip); }
}  // namespace

std::int64_t Perfiles::posicion(std::string_view ip, std::uint64_t hash) const {
  return indice_.buscar(hash, [&](std::size_t p) { return lista_[p].ip == ip; });
}

const PerfilAmenaza* Perfiles::buscar(std::string_view ip) const {
  const std::int64_t p = posicion(ip, hash_de(ip));
  return p < 0 ? nullptr : &lista_[static_cast<std::size_t>(p)];
}

PerfilAmenaza& Perfiles::obtener(std::string_view ip, bool& nuevo) {
  const std::uint64_t hash = hash_de(ip);
  const std::int64_t p = posicion(ip, hash);
  nuevo = p < 0;
  if (!nuevo) return lista_[static_cast<std::size_t>(p)];
  // Appended before indexing, so the index records the new last position, size() - 1.
  lista_.emplace_back().ip = ip;
  indice_.poner(hash, lista_.size() - 1);
  return lista_.back();
}

}  // namespace amenazas
