#!/usr/bin/env bash
# Configures and builds into build/ (Release). Extra arguments go to CMake, e.g. -DVELMORA_TESTS=OFF.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
. "$raiz/scripts/cache.sh"
cmake -S "$raiz" -B "$raiz/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$raiz/build" -j "$(nproc)"
