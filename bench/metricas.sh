#!/usr/bin/env bash
# Requests per second of GET /metrics (read live from its four sources) against the service's
# own GET /peers (fixed bytes) in the same run, both exempt from the limiter, with nginx
# serving the same /metrics body as a static file beside them. The service is the real binary
# with 100 threat addresses, 100 workers and 100 swap offers in its registries.
# Needs: scripts/compilar.sh, wrk, nginx, curl, python3.
#   bench/metricas.sh [seconds per run] [connections] [rounds]
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
segundos="${1:-3}"
conexiones="${2:-16}"
rondas="${3:-5}"
tmp="$(mktemp -d)"
chmod 755 "$tmp"  # nginx's workers read the body as another user
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT

env -i PATH=/usr/bin:/bin TALVEK_HMAC_SECRET=bench PUERTO=0 NODO_RPC=http://127.0.0.1:9 ZK_URL=http://127.0.0.1:9 \
  MODELO_URL=http://127.0.0.1:9 NUVEL_URL=http://127.0.0.1:9 ZMQ_BLOQUES=tcp://127.0.0.1:9 ZMQ_TX=tcp://127.0.0.1:9 \
  RUTA_FEDERACION="$tmp/federacion.json" RUTA_MEMORIA_MIREL="$tmp/memoria.json" RUTA_SHA256SUMS="$tmp/SHA256SUMS" \
  "$raiz/build/velmora-unificado" > "$tmp/servicio.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '\[unificado\]' "$tmp/servicio.log" && break; sleep 0.1; done
puerto="$(sed -n 's/^\[unificado\] :\([0-9]*\) .*/\1/p' "$tmp/servicio.log")"
[ -n "$puerto" ] || { echo "the service did not start: $(cat "$tmp/servicio.log")" >&2; exit 1; }
base="http://127.0.0.1:$puerto"

# One batch of 100 sensor records; then 100 workers and 100 offers, one source address per post.
python3 - > "$tmp/lote.json" <<'PY'
import json
print(json.dumps([{"ts": i, "src_ip": f"10.0.{i // 10}.{i % 10}", "dst_port": 20 + i % 7, "proto": "tcp",
                   "tcp_flags": 2, "pkt_size": 60, "ttl": 64, "iface": "eth0"} for i in range(100)]))
PY
curl -s -o /dev/null -H 'content-type: application/json' --data @"$tmp/lote.json" "$base/xdp/evento"
for i in $(seq 100); do
  curl -s -o /dev/null --interface "127.0.210.$i" -H 'content-type: application/json' \
    -d "{\"nombre\":\"w$i\",\"tipo\":\"bot\",\"intervalo_esperado_s\":60}" "$base/swarm/reporte"
  h="$(printf 'oferta %d' "$i" | sha256sum | cut -c1-64)"
  curl -s -o /dev/null --interface "127.0.211.$i" -H 'content-type: application/json' \
    -d "{\"hash\":\"$h\",\"cadena_origen\":\"KOVR\",\"cadena_destino\":\"BTC\",\"cantidad_origen\":1,\"cantidad_destino\":2,\"expira_bloque\":3,\"estado\":\"\"}" \
    "$base/edge/htlc/proponer"
done

pn="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$tmp/www" "$tmp/logs"
curl -s -o "$tmp/www/metrics" "$base/metrics"
cat > "$tmp/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events {}
http {
  access_log off;
  server {
    listen 127.0.0.1:$pn;
    root $tmp/www;
    default_type text/plain;
  }
}
CONF
nginx -p "$tmp" -e "$tmp/logs/error.log" -c "$tmp/nginx.conf" &
pids+=($!)
sleep 0.5

rps() { wrk -t1 -c"$conexiones" -d"${segundos}s" "$1" | sed -n 's/^Requests\/sec: *//p'; }
mediana() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "metrics body: $(stat -c %s "$tmp/www/metrics") bytes; wrk -t1 -c$conexiones -d${segundos}s per run, $rondas rounds alternating"
peers=""; metrics=""; nginx=""
for _ in $(seq "$rondas"); do
  peers="$peers $(rps "$base/peers")"
  metrics="$metrics $(rps "$base/metrics")"
  nginx="$nginx $(rps "http://127.0.0.1:$pn/metrics")"
done
echo "service GET /peers    req/s:$peers   median $(echo "$peers" | mediana)"
echo "service GET /metrics  req/s:$metrics   median $(echo "$metrics" | mediana)"
echo "nginx   GET /metrics  req/s:$nginx   median $(echo "$nginx" | mediana)  (same body, static file)"
python3 -c "print('metrics / peers (medians): %.2f' % (float('$(echo "$metrics" | mediana)') / float('$(echo "$peers" | mediana)')))"
