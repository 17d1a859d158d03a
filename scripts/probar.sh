#!/usr/bin/env bash
# Fresh machine to test results: installs what is missing, builds the service and the test
# binary, runs every test (unit and black-box) with CTest, then each fuzz target for 20 s
# (scripts/fuzz.sh, its own clang build in build-fuzz/), then builds, checks and installs the
# Debian package from the same build (scripts/comprobar_paquete.sh). Arguments go to CTest and
# skip the fuzz runs and the package check (e.g. scripts/probar.sh -R Federacion).
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
"$raiz/scripts/dependencias.sh" pruebas
"$raiz/scripts/compilar.sh" -DVELMORA_TESTS=ON -DVELMORA_DEMO=ON
(cd "$raiz/build" && ctest -j "$(( $(nproc) * 2 ))" --output-on-failure --timeout 900 "$@")
[ $# -eq 0 ] || exit 0
"$raiz/scripts/fuzz.sh" 20
"$raiz/scripts/comprobar_paquete.sh"
