// A board of records keyed by outside text whose list reply is long (100,000 entries): each
// entry's JSON text is written once per change, with a cut where the one member that changes
// with time (an age, a silence, the time left) goes in when the list is built. Listing is then
// one pass over contiguous memory. Rows stay in order of first storage and are never removed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marco/hash_texto.hpp"

namespace marco {

// An entry's text; what changes with time is written at `corte` when the entry is listed.
struct EntradaCortada {
  std::string texto;
  std::size_t corte = 0;
};

template <class R>
class TableroTexto {
 public:
  struct Fila {
    R registro;
    EntradaCortada entrada;
  };

  // Stores `r` and its entry under `clave`, replacing what was there; gives the row's position
  // and whether it is new.
  std::pair<std::size_t, bool> guardar(std::string_view clave, R r, EntradaCortada e) {
    auto it = indice_.find(clave);
    const bool nueva = it == indice_.end();
    if (nueva) {
      it = indice_.emplace(std::string(clave), filas_.size()).first;
      filas_.emplace_back();
    }
    Fila& f = filas_[it->second];
    // Stored at its size: a list reads every entry, and texts built in steps carry spare room.
    e.texto.shrink_to_fit();
    bytes_ -= f.entrada.texto.size();
    bytes_ += e.texto.size();
    f.registro = std::move(r);
    f.entrada = std::move(e);
    return {it->second, nueva};
  }

  std::optional<std::size_t> posicion(std::string_view clave) const {
    auto it = indice_.find(clave);
    if (it == indice_.end()) return std::nullopt;
    return it->second;
  }
  const R* buscar(std::string_view clave) const {
    auto p = posicion(clave);
    return p ? &filas_[*p].registro : nullptr;
  }

  // In order of first storage.
  const std::vector<Fila>& filas() const noexcept { return filas_; }
  std::size_t size() const noexcept { return filas_.size(); }
  // Sum of the entries' texts, to size a list before writing it.
  std::size_t bytes() const noexcept { return bytes_; }

  // The entries whose position `incluir` accepts, comma-separated, each with
  // `hueco(out, registro)` written at its cut.
  template <class Incluir, class Hueco>
  void listar(std::string& out, Incluir&& incluir, Hueco&& hueco) const {
    // The rows' bounds are read once: the compiler must assume that a byte written to `out` may
    // alias the vector, and reading them and an index back from memory for every entry made
    // GET /htlc's list 1.4 to 2.4 times slower. Variants with fewer instructions (no append of
    // an empty rest) ran slower too: measure before changing (bench/RESULTS.md).
    const Fila* f = filas_.data();
    const Fila* const fin = f + filas_.size();
    bool primera = true;
    for (std::size_t i = 0; f != fin; ++f, ++i) {
      if (!incluir(i)) continue;
      if (!primera) out.push_back(',');
      primera = false;
      const std::string_view t = f->entrada.texto;
      out.append(t.substr(0, f->entrada.corte));
      hueco(out, f->registro);
      out.append(t.substr(f->entrada.corte));
    }
  }
  template <class Hueco>
  void listar(std::string& out, Hueco&& hueco) const {
    listar(out, [](std::size_t) { return true; }, std::forward<Hueco>(hueco));
  }

 private:
  std::vector<Fila> filas_;  // contiguous: a list is one pass over memory
  MapaTexto<std::size_t> indice_;  // key -> position in filas_
  std::size_t bytes_ = 0;
};

}  // namespace marco
