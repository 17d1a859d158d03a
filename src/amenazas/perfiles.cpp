#include "amenazas/perfiles.hpp"

#include "marco/hash_texto.hpp"

namespace amenazas {

namespace {
// Keyed: addresses are chosen by whoever sends the events.
std::uint64_t hash_de(std::string_view ip) { return marco::hash_texto(ip); }
}  // namespace

std::size_t Perfiles::ranura_de(std::string_view ip, std::uint64_t hash) const {
  const std::size_t mascara = indice_.size() - 1;
  for (std::size_t i = hash & mascara;; i = (i + 1) & mascara) {
    const Ranura& r = indice_[i];
    if (r.indice == 0 || (r.hash == hash && lista_[r.indice - 1].ip == ip)) return i;
  }
}

const PerfilAmenaza* Perfiles::buscar(std::string_view ip) const {
  if (indice_.empty()) return nullptr;
  const Ranura& r = indice_[ranura_de(ip, hash_de(ip))];
  return r.indice ? &lista_[r.indice - 1] : nullptr;
}

PerfilAmenaza& Perfiles::obtener(std::string_view ip, bool& nuevo) {
  if ((lista_.size() + 1) * 2 > indice_.size()) crecer();
  const std::uint64_t hash = hash_de(ip);
  Ranura& r = indice_[ranura_de(ip, hash)];
  nuevo = r.indice == 0;
  if (!nuevo) return lista_[r.indice - 1];
  lista_.emplace_back().ip = ip;
  r = {hash, static_cast<std::uint32_t>(lista_.size())};
  return lista_.back();
}

void Perfiles::crecer() {
  std::vector<Ranura> viejo(indice_.empty() ? 64 : indice_.size() * 2);
  viejo.swap(indice_);
  const std::size_t mascara = indice_.size() - 1;
  for (const Ranura& r : viejo) {
    if (r.indice == 0) continue;
    std::size_t i = r.hash & mascara;
    while (indice_[i].indice != 0) i = (i + 1) & mascara;
    indice_[i] = r;
  }
}

}  // namespace amenazas
