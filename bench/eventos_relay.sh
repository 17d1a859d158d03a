#!/usr/bin/env bash
# Relay benchmark: 200 WebSocket clients, two-part notifications at each given rate for 4 s, on the
# service (fed over ZeroMQ) and, side by side in the same run, on a Node.js `ws` broadcaster fed
# the same bodies over TCP; then the memory of 1000 idle clients on each.
#   scripts/compilar.sh -DVELMORA_BENCH=ON && bench/eventos_relay.sh [RATE ...]
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
servicio="$raiz/build/velmora-unificado"
bench="$raiz/build/bench/eventos_relay_bench"
tasas=("$@")
[ ${#tasas[@]} -gt 0 ] || tasas=(1000 2000 3000 4000 5000)
ulimit -n 8192
export NODE_PATH=/usr/share/nodejs
node -e "require('ws')" 2>/dev/null || apt-get install -y node-ws >/dev/null

tmp="$(mktemp -d)"
pids=()
limpiar() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap limpiar EXIT

env -i PATH="$PATH" PUERTO=0 TALVEK_HMAC_SECRET=bench ZMQ_BLOQUES=tcp://127.0.0.1:5712 \
  ZMQ_TX=tcp://127.0.0.1:9 NODO_RPC=http://127.0.0.1:9 ZK_URL=http://127.0.0.1:9 MODELO_URL=http://127.0.0.1:9 \
  RUTA_FEDERACION="$tmp/federacion.json" RUTA_MEMORIA_MIREL="$tmp/memoria.json" RUTA_SHA256SUMS="$tmp/sums" \
  "$servicio" >"$tmp/servicio.log" 2>&1 &
pids+=($!)
pid_servicio=$!
node "$raiz/bench/eventos_par.js" >"$tmp/par.log" 2>&1 &
pids+=($!)
pid_par=$!
for _ in $(seq 100); do
  grep -q '^\[unificado\]' "$tmp/servicio.log" && grep -q '^listo' "$tmp/par.log" && break
  sleep 0.1
done
puerto=$(sed -n 's/^\[unificado\] :\([0-9]*\).*/\1/p' "$tmp/servicio.log")
read -r _ puerto_par puerto_feed < <(grep '^listo' "$tmp/par.log")

for t in "${tasas[@]}"; do
  echo "servicio $("$bench" difusion --puerto "$puerto" --zmq tcp://127.0.0.1:5712 --clientes 200 --tasa "$t" --segundos 4 --hilos "${HILOS_CLIENTES:-1}" --pid "$pid_servicio")"
  echo "par      $("$bench" difusion --puerto "$puerto_par" --tcp "127.0.0.1:$puerto_feed" --clientes 200 --tasa "$t" --segundos 4 --hilos "${HILOS_CLIENTES:-1}" --pid "$pid_par")"
done
echo "servicio $("$bench" inactivos --puerto "$puerto" --pid "$pid_servicio" --clientes 1000)"
echo "par      $("$bench" inactivos --puerto "$puerto_par" --pid "$pid_par" --clientes 1000)"
