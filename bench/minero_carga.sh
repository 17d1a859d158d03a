#!/usr/bin/env bash
# GET /peers latency (p50, p99, requests/s) on the real service, in alternating phases:
# no search, then four POST /minero/minar requests of 64 threads each (HILOS) in flight (zero target,
# so each search runs its whole limit; two run at once, two wait their turn), and again.
# The load generator is h2load --h1 (percentiles from its per-request log); GENERADOR=wrk uses
# wrk's own percentiles, which on this VM carry tens of milliseconds of wrk's own scheduling.
#   [CONEXIONES=4] [HILOS=64] [GENERADOR=h2load|wrk] bench/minero_carga.sh [seconds per phase, default 10] [rounds, default 2]
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
bin="$raiz/build/velmora-unificado"
duracion="${1:-10}"
rondas="${2:-2}"
tmp="$(mktemp -d)"
pid=""
curls=()
limpiar() {
  for c in "${curls[@]}"; do kill "$c" 2>/dev/null || true; done
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap limpiar EXIT

env -i PATH=/usr/bin:/bin PUERTO=0 TALVEK_HMAC_SECRET=bench NODO_RPC=http://127.0.0.1:9 ZK_URL=http://127.0.0.1:9 \
  MODELO_URL=http://127.0.0.1:9 NUVEL_URL=http://127.0.0.1:9 ZMQ_BLOQUES=tcp://127.0.0.1:9 ZMQ_TX=tcp://127.0.0.1:9 \
  RUTA_FEDERACION="$tmp/federacion.json" RUTA_MEMORIA_MIREL="$tmp/memoria.json" RUTA_SHA256SUMS="$tmp/sums" \
  "$bin" >"$tmp/salida" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q '^\[unificado\] :' "$tmp/salida" && break
  sleep 0.1
done
puerto="$(sed -n 's/^\[unificado\] :\([0-9]*\) .*/\1/p' "$tmp/salida")"
url="http://127.0.0.1:$puerto/peers"

medir() {
  local r p50 p99 rps
  if [ "${GENERADOR:-h2load}" = wrk ]; then
    r="$(wrk -t1 -c"${CONEXIONES:-4}" -d"${duracion}s" --latency "$url")"
    p50="$(awk '$1 == "50%" {print $2}' <<<"$r")"
    p99="$(awk '$1 == "99%" {print $2}' <<<"$r")"
    rps="$(awk '/Requests\/sec/ {print $2}' <<<"$r")"
  else
    r="$(h2load --h1 -c"${CONEXIONES:-4}" -D"$duracion" --log-file="$tmp/h1.log" "$url")"
    read -r p50 p99 < <(awk '{print $3}' "$tmp/h1.log" | sort -n |
      awk '{a[NR]=$1} END {printf "%.0fus %.2fms\n", a[int(NR*0.5)], a[int(NR*0.99)]/1000}')
    rps="$(awk '/^finished in/ {print $4}' <<<"$r")"
  fi
  printf '%-34s p50 %8s  p99 %8s  %s req/s\n' "$1" "$p50" "$p99" "$rps"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ronda in $(seq "$rondas"); do
  medir "no search"
  # The limit covers the measurement; the two waiting searches start when the first two end.
  limite=$((duracion + 2))
  curls=()
  for i in 1 2 3 4; do
    curl -s -o /dev/null -H 'content-type: application/json' \
      -d "{\"bits\":\"21000000\",\"hilos\":${HILOS:-64},\"limite_s\":$limite}" "http://127.0.0.1:$puerto/minero/minar" &
    curls+=($!)
  done
  sleep 1
  hebras=$(ps -L -o cls= -p "$pid" | grep -c IDL || true)
  medir "4 searches in flight ($hebras threads)"
  for c in "${curls[@]}"; do kill "$c" 2>/dev/null || true; done
  curls=()
  # Let the searches run out before the next quiet phase.
  while [ "$(ps -L -o cls= -p "$pid" | grep -c IDL || true)" -gt 0 ]; do sleep 0.5; done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
