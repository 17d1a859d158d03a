#!/usr/bin/env bash
# What a decision memory of 100,000 records adds to start-up: the time from starting the service
# to its "[unificado]" line, with that memory and with an empty one, runs alternating, medians.
# Beside the wall time, the CPU time of the start-up thread by then (/proc/PID/schedstat), which
# other work on a shared machine does not inflate.
#   bench/memoria_arranque.sh [RUNS]        (default 9 of each; needs scripts/compilar.sh -DVELMORA_BENCH=ON)
# PRIORIDAD="chrt -f 10" runs the service ahead of other work on a shared, busy machine (root).
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
bin="$raiz/build/velmora-unificado"
gen="$raiz/build/bench/memoria_bench"
n="${1:-9}"
dir="$(mktemp -d)"
pid=""
limpiar() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap limpiar EXIT

"$gen" --generar="$dir/grande.json" 100000
printf '[]' >"$dir/vacia.json"
echo "memory file: $(stat -c %s "$dir/grande.json") bytes, 100000 records"

# "wall_ms cpu_ms" from exec to the start-up line; the service is then stopped.
medir() {
  local fifo="$dir/salida" linea t0 t1 cpu resto
  rm -f "$fifo"
  mkfifo "$fifo"
  t0=$(date +%s%N)
  env -i PATH=/usr/bin:/bin PUERTO=0 TALVEK_HMAC_SECRET=bench NODO_RPC=http://127.0.0.1:9 ZK_URL=http://127.0.0.1:9 \
    MODELO_URL=http://127.0.0.1:9 NUVEL_URL=http://127.0.0.1:9 ZMQ_BLOQUES=tcp://127.0.0.1:9 ZMQ_TX=tcp://127.0.0.1:9 \
    RUTA_FEDERACION="$dir/federacion.json" RUTA_SHA256SUMS="$dir/SHA256SUMS" RUTA_MEMORIA_MIREL="$1" \
    ${PRIORIDAD:-} "$bin" >"$fifo" 2>/dev/null &
  pid=$!
  # Held open until the service is stopped: lines it writes after the start-up line must not
  # end it (SIGPIPE) before its CPU time is read.
  exec 3<"$fifo"
  while IFS= read -r linea <&3; do
    case "$linea" in "[unificado]"*) break ;; esac
  done
  t1=$(date +%s%N)
  read -r cpu resto <"/proc/$pid/schedstat"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  exec 3<&-
  pid=""
  echo "$(((t1 - t0) / 1000000)) $((cpu / 1000000))"
}

# Median of column $1.
mediana() { awk -v c="$1" '{print $c}' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

: >"$dir/t_vacia"
: >"$dir/t_grande"
medir "$dir/vacia.json" >/dev/null  # warm-up: binary and files in the page cache
medir "$dir/grande.json" >/dev/null
for _ in $(seq "$n"); do
  medir "$dir/vacia.json" >>"$dir/t_vacia"
  medir "$dir/grande.json" >>"$dir/t_grande"
done
v=$(mediana 1 <"$dir/t_vacia")
g=$(mediana 1 <"$dir/t_grande")
vc=$(mediana 2 <"$dir/t_vacia")
gc=$(mediana 2 <"$dir/t_grande")
echo "empty memory:        wall median ${v} ms, start-up thread CPU median ${vc} ms"
echo "100,000 records:     wall median ${g} ms, start-up thread CPU median ${gc} ms"
echo "added by the memory: wall $((g - v)) ms, CPU $((gc - vc)) ms"
echo "runs (wall cpu), empty:   $(tr '\n' ',' <"$dir/t_vacia")"
echo "runs (wall cpu), 100,000: $(tr '\n' ',' <"$dir/t_grande")"
