// What the readers driven by parse events share, whichever parser drives them (the frame's
// nlohmann SAX reader, or Boost.JSON's push parser on the hot bodies and the memory file): the
// nesting limit and its refusal, the parser's fault in its own words, the handler limits
// Boost.JSON asks for, and the joining of a text the push parser gives in parts. The handlers
// that drive a set of reading rules from either parser: marco/json_reglas.hpp.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "marco/json.hpp"

namespace marco::json {

// True when one more array or object may open at nesting `profundidad` (kProfundidadMaxima).
constexpr bool cabe_otro_nivel(std::size_t profundidad) { return profundidad < kProfundidadMaxima; }
// The refusal of nesting beyond it, in the frame reader's words.
inline std::string fallo_profundidad() {
  return "recursion limit exceeded: more than " + std::to_string(kProfundidadMaxima) + " nested arrays or objects";
}

// A fault of the frame's parser in its own words: the library's "[json.exception.parse_error.101] "
// tag dropped.
inline std::string_view sin_etiqueta(std::string_view fallo) {
  if (!fallo.empty() && fallo.front() == '[') {
    if (auto fin = fallo.find("] "); fin != std::string_view::npos) fallo.remove_prefix(fin + 2);
  }
  return fallo;
}

// The size limits a Boost.JSON handler declares: none of the parser's own, since every input is
// already bounded by its size (the body limit, the store file).
struct SinLimitesDeTamano {
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
};

// A text the push parser gives in parts (long, or with escapes across its buffer): parte() for
// each part, completo() with the last one gives the whole text, valid until the next call.
class TextoEnPartes {
 public:
  void parte(std::string_view s) { partes_.append(s); }
  std::string_view completo(std::string_view ultimo) {
    if (partes_.empty()) return ultimo;
    partes_.append(ultimo);
    unido_.swap(partes_);
    partes_.clear();
    return unido_;
  }

 private:
  std::string partes_, unido_;
};

}  // namespace marco::json
