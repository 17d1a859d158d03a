#!/usr/bin/env bash
# User-space instructions per request of GET /peers over HTTP/1.1 (h2load --h1 -c50, 20,000
# requests) and h2c (h2load -c50 -m10, 50,000 requests), counted by callgrind from the first
# request to the last: a figure that does not depend on what else the machine runs.
#   [SPDLOG_LEVEL=info] [N=...] [C=...] [CALENTAR=...] bench/instrucciones_http.sh [binary...]
# (default binary: build/velmora-unificado). With SPDLOG_LEVEL set, the service runs with it (its
# standard error goes to /dev/null). N: requests per protocol (default 20,000 and 50,000 as above);
# C: connections (default 50); CALENTAR: requests sent before the count starts (default 0).
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -gt 0 ] || set -- "$raiz/build/velmora-unificado"
tmp="$(mktemp -d)"
pid=
limpiar() { [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; rm -rf "$tmp"; }
trap limpiar EXIT

libre() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# binary protocol requests h2load-options...
medir() {
  local bin=$1 protocolo=$2 n=$3; shift 3
  local puerto
  puerto=$(libre)
  rm -f "$tmp"/cg.*
  env -i PATH="$PATH" TALVEK_HMAC_SECRET=bench PUERTO="$puerto" RUTA_FEDERACION="$tmp/f.json" \
    RUTA_MEMORIA_MIREL="$tmp/m.json" ${SPDLOG_LEVEL:+SPDLOG_LEVEL=$SPDLOG_LEVEL} \
    valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.%p" "$bin" > "$tmp/servicio.log" 2>/dev/null &
  pid=$!
  for _ in $(seq 600); do grep -q '\[unificado\]' "$tmp/servicio.log" && break; sleep 0.1; done
  curl -sf "http://127.0.0.1:$puerto/peers" > /dev/null
  [ "${CALENTAR:-0}" -gt 0 ] && h2load -n "$CALENTAR" -c "${C:-50}" "$@" "http://127.0.0.1:$puerto/peers" > /dev/null
  callgrind_control -z "$pid" > /dev/null 2>&1
  h2load -n "$n" -c "${C:-50}" "$@" "http://127.0.0.1:$puerto/peers" > "$tmp/h2load.out"
  callgrind_control -d "$pid" > /dev/null 2>&1
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
  local hechos total
  hechos=$(awk '/^requests:/ {print $8}' "$tmp/h2load.out")
  # The dump taken after the zeroing holds only the load's events.
  total=$(grep -h '^summary:\|^totals:' "$(ls -t "$tmp"/cg.*.* | head -1)" | head -1 | awk '{print $2}')
  awk -v b="$bin" -v p="$protocolo" -v t="$total" -v n="$hechos" \
    'BEGIN { printf "%-4s %-50s %8d requests  %8.0f instructions/request\n", p, b, n, t / n }'
}

echo "# $(date -u '+%F %T') SPDLOG_LEVEL=${SPDLOG_LEVEL:-<unset>}"
for bin in "$@"; do
  medir "$bin" h1 "${N:-20000}" --h1
  medir "$bin" h2c "${N:-50000}" -m10
done
