// The registry's profiles: kept in order of creation, found by address through an
// open-addressing index (indice.hpp). Profiles are never removed, so an index is a stable name
// for one. Growing the index moves only its small slots, never the profiles (with a million
// addresses, a node-based hash map spent most of the intake relinking scattered nodes on each
// rehash).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "amenazas/distintos.hpp"
#include "amenazas/indice.hpp"

namespace amenazas {

struct PerfilAmenaza {
  std::string ip;
  std::vector<std::uint16_t> puertos;   // distinct, in order of first sight
  std::vector<std::uint8_t> flags_tcp;  // distinct whole bytes, in order of first sight
  std::uint64_t primer_visto = 0;
  std::uint64_t ultimo_visto = 0;  // ts of the last event processed, not the largest
  std::uint64_t sondeos = 0;
  std::uint8_t ttl = 0;  // of the last event processed
  Pertenencia pertenencia;  // bits of puertos and flags_tcp once they are long
};

class Perfiles {
 public:
  // The profile of `ip`; a new one (only `ip` set) when there was none, with `nuevo` set.
  PerfilAmenaza& obtener(std::string_view ip, bool& nuevo);
  const PerfilAmenaza* buscar(std::string_view ip) const;

  std::size_t size() const { return lista_.size(); }
  bool empty() const { return lista_.empty(); }
  // In order of creation.
  std::deque<PerfilAmenaza>::const_iterator begin() const { return lista_.begin(); }
  std::deque<PerfilAmenaza>::const_iterator end() const { return lista_.end(); }

  // Running sums kept by the one writer (plegar), so a summary is not a pass over every profile:
  // a scrape of a million addresses would otherwise hold the registry for milliseconds.
  std::uint64_t sondeos = 0;   // sum of the profiles' sondeos
  std::uint64_t barridos = 0;  // profiles with more than 3 ports

 private:
  std::int64_t posicion(std::string_view ip, std::uint64_t hash) const;

  std::deque<PerfilAmenaza> lista_;  // element addresses stay put as it grows
  IndicePosiciones indice_;
};

}  // namespace amenazas
