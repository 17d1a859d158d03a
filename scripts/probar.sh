#!/usr/bin/env bash
# Fresh machine to test results: installs what is missing, builds the service and the test
# binary, runs every test (unit and black-box) with CTest, then runs each fuzz target for 20 s
# (scripts/fuzz.sh, its own clang build in build-fuzz/). Arguments go to CTest.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
"$raiz/scripts/dependencias.sh" pruebas
"$raiz/scripts/compilar.sh" -DVELMORA_TESTS=ON
(cd "$raiz/build" && ctest -j "$(( $(nproc) * 2 ))" --output-on-failure --timeout 900 "$@")
"$raiz/scripts/fuzz.sh" 20
