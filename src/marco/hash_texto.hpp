// Hashing of text that outsiders choose (addresses, node names, ids) for hash tables:
// SipHash-1-3 under a key drawn from the OS random source when the process first hashes, so
// nobody outside can pick keys that fall into one bucket. Every table keyed by such text uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace marco {

struct ClaveHash {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

std::uint64_t siphash13(const ClaveHash& clave, std::string_view datos);

// SipHash-1-3 under this process's key.
std::uint64_t hash_texto(std::string_view texto);

// Not noexcept on purpose: libstdc++ then keeps each node's hash beside it, so a rehash or a
// bucket walk never runs SipHash again (it assumes a noexcept hash is cheap).
struct HashTexto {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return hash_texto(s); }
};

// Tables keyed by outside text; lookups take any string_view without building a string.
template <class V>
using MapaTexto = std::unordered_map<std::string, V, HashTexto, std::equal_to<>>;
using ConjuntoTexto = std::unordered_set<std::string, HashTexto, std::equal_to<>>;

}  // namespace marco
