#!/usr/bin/env bash
# Builds the Debian package from the Release build in build/ (configured and built as needed)
# and prints its path: build/paquete/velmora-unificado_<version>_<arch>.deb.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
. "$raiz/scripts/cache.sh"
"$raiz/scripts/dependencias.sh" paquete
if [ ! -f "$raiz/build/CMakeCache.txt" ]; then
  cmake -S "$raiz" -B "$raiz/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF >/dev/null
fi
cmake --build "$raiz/build" -j "$(nproc)" --target velmora-unificado documentos_paquete
rm -f "$raiz"/build/paquete/*.deb
if ! salida="$(cd "$raiz/build" && cpack -G DEB 2>&1)"; then
  echo "$salida" >&2
  exit 1
fi
ls "$raiz"/build/paquete/velmora-unificado_*.deb
