#!/usr/bin/env bash
# GET /peers latency (wrk, p50/p99) on the real service, first idle, then while four
# POST /minero/minar requests of 64 threads each are in flight (zero target: each search runs
# its whole limit; two run at once, the other two wait their turn).
#   bench/minero_carga.sh [seconds per measurement, default 15]
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
bin="$raiz/build/velmora-unificado"
duracion="${1:-15}"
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
  echo "== $1"
  wrk -t1 -c4 -d"${duracion}s" --latency "$url" | grep -E 'Latency|50%|99%|Requests/sec'
}

medir "GET /peers, no search"

limite=$((duracion + 10))
for i in 1 2 3 4; do
  curl -s -o "$tmp/minar$i" -H 'content-type: application/json' \
    -d "{\"bits\":\"21000000\",\"hilos\":64,\"limite_s\":$limite}" "http://127.0.0.1:$puerto/minero/minar" &
  curls+=($!)
done
sleep 2
hebras=$(ps -L -o cls= -p "$pid" | grep -c IDL || true)
echo "search threads running (idle policy): $hebras"
medir "GET /peers, four 64-thread searches in flight"
