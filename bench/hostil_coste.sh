#!/usr/bin/env bash
# What the hostile-client limits cost a well-formed request: instructions the service executes per
# GET /peers over HTTP/1.1 keep-alive (h2load --h1 -c10) and over h2c (h2load -c10 -m10), counted
# by callgrind (user-space instructions of every thread; this VM has no hardware counters), for each
# binary given. A count does not depend on the machine's load. Per binary and protocol: warm-up of
# 2,000 requests, counters zeroed, N requests, counters dumped; the figure is the dump's total / N.
#   bench/hostil_coste.sh N BINARY...      e.g. bench/hostil_coste.sh 20000 build-old/velmora-unificado build/velmora-unificado
set -euo pipefail
n="${1:?requests per measurement}"
shift
[ $# -gt 0 ] || { echo "usage: $0 N BINARY..." >&2; exit 2; }
tmp="$(mktemp -d)"
pid=""
limpiar() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"; }
trap limpiar EXIT
libre() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
total() { sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$1"; }

for bin in "$@"; do
  puerto=$(libre)
  rm -f "$tmp"/callgrind.* "$tmp/salida"
  env -i PATH=/usr/bin:/bin PUERTO="$puerto" TALVEK_HMAC_SECRET=bench NODO_RPC=http://127.0.0.1:9 \
    ZK_URL=http://127.0.0.1:9 MODELO_URL=http://127.0.0.1:9 NUVEL_URL=http://127.0.0.1:9 \
    ZMQ_BLOQUES=tcp://127.0.0.1:9 ZMQ_TX=tcp://127.0.0.1:9 RUTA_FEDERACION="$tmp/f.json" \
    RUTA_MEMORIA_MIREL="$tmp/m.json" RUTA_SHA256SUMS="$tmp/S" \
    valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.out" "$bin" > "$tmp/salida" 2>&1 &
  pid=$!
  for _ in $(seq 600); do grep -q '^\[unificado\]' "$tmp/salida" && break; sleep 0.1; done
  grep -q '^\[unificado\]' "$tmp/salida" || { cat "$tmp/salida"; exit 1; }
  url="http://127.0.0.1:$puerto/peers"
  for proto in h1 h2c; do
    opciones=(-c10 -m10)
    [ "$proto" = h1 ] && opciones=(--h1 -c10)
    h2load "${opciones[@]}" -n 2000 "$url" > /dev/null
    callgrind_control -z "$pid" > /dev/null 2>&1
    resultado=$(h2load "${opciones[@]}" -n "$n" "$url" | grep -E '^requests:|^status codes:' | tr '\n' ' ')
    antes=$(ls "$tmp"/callgrind.out* | wc -l)
    callgrind_control -d "$pid" > /dev/null 2>&1
    for _ in $(seq 300); do [ "$(ls "$tmp"/callgrind.out* | wc -l)" -gt "$antes" ] && break; sleep 0.1; done
    ultimo=$(ls -t "$tmp"/callgrind.out* | head -1)
    ir=$(total "$ultimo")
    printf '%-4s %-60s %12d instructions / %d = %7.0f per request   (%s)\n' "$proto" "$bin" "$ir" "$n" \
      "$(echo "$ir / $n" | bc -l)" "$resultado"
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
done
