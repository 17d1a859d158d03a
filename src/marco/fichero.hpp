// Store files: read whole, written whole and atomically (temporary twin, fsync, rename, directory
// fsync), and an unreadable store kept aside instead of being overwritten.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marco {

// The whole content of a regular file; nothing when it cannot be opened or read.
std::optional<std::string> leer_fichero(const std::string& ruta);

// Writes `contenido` to ruta + ".tmp", flushes it to disk, renames it over `ruta` and flushes the
// directory: a crash leaves the old file or the new one, never a torn one. False on any failure
// (the old file is then untouched). The twin is created afresh (a stale one, or a symbolic link
// at its name, is removed first and never followed) with mode 0600, which the file keeps.
bool escribir_atomico(const std::string& ruta, std::string_view contenido);

// Moves `ruta` to ruta + ".ilegible" (replacing an older one). False when it could not.
bool apartar_ilegible(const std::string& ruta);

}  // namespace marco
