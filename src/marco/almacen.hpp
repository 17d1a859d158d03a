// One store policy for every store file: loaded once at start-up, saved whole every 60 s. A file
// that exists but is not a store is moved aside to <ruta>.ilegible before anything is written, so
// what it holds survives; while it cannot be moved, nothing is written over it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "marco/reloj.hpp"
#include "marco/tarea.hpp"

namespace marco {

inline constexpr std::chrono::seconds kPeriodoGuardado{60};

// The subsystem's console lines (standard error) for a file that is not a store, given its path
// and why: moved aside, or left in place because the move failed.
struct AvisosAlmacen {
  std::function<std::string(const std::string& ruta, const std::string& motivo)> apartado;
  std::function<std::string(const std::string& ruta, const std::string& motivo)> no_apartado;
};

// Start-up: gives the file's text to `leer`, which answers nothing when it took the text as its
// store and otherwise why it is not one. No file, or a folder in its place: nothing to read. A
// file that cannot be read or is not a store is moved aside with the `apartado` line; when the
// move fails, the `no_apartado` line, and the answer is why the file still waits to be moved.
std::optional<std::string> cargar_almacen(const std::string& ruta, const AvisosAlmacen& avisos,
                                          const std::function<std::optional<std::string>(std::string_view texto)>& leer);

class Almacen {
 public:
  // `por_apartar`: why the file at `ruta` is not a store, when it still waits to be moved aside
  // (what cargar_almacen answered).
  Almacen(std::string ruta, AvisosAlmacen avisos, std::optional<std::string> por_apartar = std::nullopt);
  Almacen(const Almacen&) = delete;
  Almacen& operator=(const Almacen&) = delete;

  const std::string ruta;

  // A file at `ruta` still waits to be moved aside: no save writes until it is.
  bool por_apartar() const { return por_apartar_.has_value(); }

  // One save: first the move aside of a file that waits for it (silent when it fails again),
  // then `texto` written whole (marco::escribir_atomico). False when either fails: the file on
  // disk stays as it was. Blocking: run it on the blocking pool, under the lock of the data
  // written, so that saves never overlap.
  bool guardar(std::string_view texto);

 private:
  const AvisosAlmacen avisos_;
  std::optional<std::string> por_apartar_;  // touched at start-up and by saves, one at a time
};

// The save loop of a store: every kPeriodoGuardado on `reloj` (the first one period after
// start), one call of `guardar`; a failed save leaves the old file and the next pass tries again.
Tarea<void> bucle_guardado(std::function<Tarea<bool>()> guardar, std::shared_ptr<Reloj> reloj);

}  // namespace marco
