#!/usr/bin/env bash
# The whole test suite under ThreadSanitizer: builds the service and the tests with g++ and
# -fsanitize=thread into build-tsan/, runs CTest there, and fails when any process (a test or a
# service it started) reported a race. Reports go to build-tsan/tsan/tsan.<pid>.
#   scripts/tsan.sh                 every test
#   scripts/tsan.sh -R Difusion     arguments go to CTest
# Not part of the test command: it takes long (see fuzz/README.md).
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
. "$raiz/scripts/cache.sh"
arbol="$raiz/build-tsan"
cmake -S "$raiz" -B "$arbol" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TSAN=ON -DVELMORA_TESTS=ON >/dev/null
cmake --build "$arbol" -j "$(nproc)"

informes="$arbol/tsan"
rm -rf "$informes"
mkdir -p "$informes"
opciones="log_path=$informes/tsan halt_on_error=0 second_deadlock_stack=1"
[ -s "$raiz/scripts/tsan.supp" ] && opciones="$opciones suppressions=$raiz/scripts/tsan.supp"
export TSAN_OPTIONS="$opciones${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
estado=0
(cd "$arbol" && ctest -j "$(nproc)" --output-on-failure --timeout 1800 "$@") || estado=$?
if compgen -G "$informes/tsan.*" >/dev/null; then
  echo "ThreadSanitizer reports from $(ls "$informes" | wc -l) processes, in $informes:"
  grep -h "^SUMMARY: ThreadSanitizer" "$informes"/tsan.* | sort | uniq -c
  exit 1
fi
exit "$estado"
