#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz/ (clang, ASan, UBSan) and runs each of them for a
# while, as many at once as there are cores.
#   scripts/fuzz.sh                 every target, 20 s each (what scripts/probar.sh runs)
#   scripts/fuzz.sh 600 memoria_fuzz one target for 10 minutes
# The targets are the executables named *_fuzz that the build leaves in build-fuzz/fuzz/. Each run
# starts from the seeds in fuzz/corpus/<name without _fuzz>/, which stay untouched (new inputs go
# to a scratch folder). A crash, a sanitizer report, a leak or a slow input fails the script; the
# input that caused it is kept in build-fuzz/hallazgos/ and the run's log is printed.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
. "$raiz/scripts/cache.sh"
segundos="${1:-20}"
[ $# -gt 0 ] && shift
arbol="$raiz/build-fuzz"

cmake -S "$raiz" -B "$arbol" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$arbol" -j "$(nproc)"

if [ $# -gt 0 ]; then
  objetivos=("$@")
else
  mapfile -t objetivos < <(find "$arbol/fuzz" -maxdepth 1 -type f -executable -name '*_fuzz' -printf '%f\n' | sort)
fi
[ ${#objetivos[@]} -gt 0 ] || { echo "no fuzz targets in $arbol/fuzz" >&2; exit 1; }

hallazgos="$arbol/hallazgos"
registros="$arbol/registros"
mkdir -p "$hallazgos" "$registros"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

# Runs one target; its log goes to build-fuzz/registros/<name>.log, its exit status to <name>.rc.
correr() {
  local nombre="$1" base="${1%_fuzz}" semillas=() trabajo estado=0
  for d in "$raiz/fuzz/corpus/$nombre" "$raiz/fuzz/corpus/$base"; do
    if [ -d "$d" ]; then semillas=("$d"); break; fi
  done
  trabajo="$(mktemp -d)"
  "$arbol/fuzz/$nombre" -max_total_time="$segundos" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$hallazgos/$nombre-" "$trabajo" "${semillas[@]}" >"$registros/$nombre.log" 2>&1 || estado=$?
  rm -rf "$trabajo"
  echo "$estado" >"$registros/$nombre.rc"
}

# A line per target: executions, seconds, executions per second.
resumen() {
  awk -v n="$1" '/stat::number_of_executed_units:/ {u=$2} /Done [0-9]+ runs in/ {s=$(NF-1)}
    END {if (s > 0) printf "%-16s %10d runs in %4d s: %8d exec/s\n", n, u, s, u / s; else printf "%-16s no statistics\n", n}' \
    "$registros/$1.log"
}

for nombre in "${objetivos[@]}"; do
  [ -x "$arbol/fuzz/$nombre" ] || { echo "no such target: $nombre" >&2; exit 1; }
  rm -f "$registros/$nombre.rc"
done
for nombre in "${objetivos[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do sleep 1; done
  correr "$nombre" &
done
wait
fallidos=()
for nombre in "${objetivos[@]}"; do
  if [ "$(cat "$registros/$nombre.rc" 2>/dev/null)" = 0 ]; then
    resumen "$nombre"
  else
    fallidos+=("$nombre")
    echo "== $nombre FAILED; the end of its log:"
    tail -n 60 "$registros/$nombre.log"
  fi
done
if [ ${#fallidos[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${fallidos[*]} (inputs in $hallazgos)" >&2
  exit 1
fi
