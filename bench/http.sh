#!/usr/bin/env bash
# GET /peers over HTTP/1.1 keep-alive (wrk, 50 connections) and over h2c (h2load -c50 -m10),
# the service against nginx (HTTP/1.1) and h2o (h2c) serving the same bytes from memory, measured
# alternately in one run, and HTTP/1.1 latency again with h2load --h1. Servers are pinned to
# CPU 0, the load generator to CPU 1.
# Reports requests/s, server CPU microseconds per request (from /proc/<pid>/stat, with its user and
# system parts) and latency.
# Every server runs as its users run it for speed: no per-request log (nginx `access_log off`, h2o
# with no `access-log` directive), and as many threads as the service's loop (H2O_HILOS, default
# 2, all on the server's core).
#   [BINARIO=path/to/velmora-unificado] [SOLO=h1|h2c] bench/http.sh [seconds-per-round] [rounds]
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
segundos="${1:-10}"
rondas="${2:-3}"
bin="${BINARIO:-$raiz/build/velmora-unificado}"
tmp="$(mktemp -d)"
chmod 755 "$tmp"  # h2o drops to an unprivileged user to read its files
pids=()
limpiar() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap limpiar EXIT
hz=$(getconf CLK_TCK)

libre() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# User and system clock ticks of the given processes, all their threads.
cpu_ticks() {
  local u=0 s=0
  for p in "$@"; do read -r -a f < "/proc/$p/stat"; u=$((u + f[13])); s=$((s + f[14])); done
  echo "$u $s"
}
# name rate requests ticks-before ticks-after p99: CPU per request, and its user and system parts.
linea_cpu() {
  local protocolo=$1 nombre=$2 rps=$3 total=$4 p99=$7
  local -a a=($5) d=($6)
  awk -v pr="$protocolo" -v n="$nombre" -v r="$rps" -v t="$total" -v u=$((d[0] - a[0])) -v s=$((d[1] - a[1])) \
    -v hz="$hz" -v p="$p99" 'BEGIN { k = 1e6 / hz / t
      printf "%-4s %-18s %10.0f req/s  %6.2f us CPU/req (user %.2f, sys %.2f)  p99 %s\n", pr, n, r, (u + s) * k, u * k, s * k, p }'
}

# The service.
pv=$(libre)
TALVEK_HMAC_SECRET=bench PUERTO=$pv RUTA_FEDERACION="$tmp/f.json" RUTA_MEMORIA_MIREL="$tmp/m.json" \
  taskset -c 0 "$bin" > "$tmp/servicio.log" 2>&1 &
pids+=($!); servicio=$!
for _ in $(seq 100); do grep -q '\[unificado\]' "$tmp/servicio.log" && break; sleep 0.05; done
curl -s "http://127.0.0.1:$pv/peers" > "$tmp/peers"
test -s "$tmp/peers"

# nginx: one worker on CPU 0, the same bytes from memory.
pn=$(libre)
cuerpo=$(sed "s/'/\\\\'/g" "$tmp/peers")
cat > "$tmp/nginx.conf" <<CONF
worker_processes 1;
worker_cpu_affinity 01;
daemon off;
error_log $tmp/nginx.err;
pid $tmp/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$pn;
    location = /peers { default_type application/json; return 200 '$cuerpo'; }
  }
}
CONF
taskset -c 0 nginx -c "$tmp/nginx.conf" -p "$tmp" &
pids+=($!)
sleep 0.5
nginx_worker=$(pgrep -P "$(cat "$tmp/nginx.pid")" | head -1)

# h2o: H2O_HILOS threads on CPU 0, no access log, the same bytes as a file (from the page cache).
ph=$(libre)
mkdir -p "$tmp/www"
cp "$tmp/peers" "$tmp/www/peers"
cat > "$tmp/h2o.conf" <<CONF
num-threads: ${H2O_HILOS:-2}
error-log: $tmp/h2o.err
listen:
  host: 127.0.0.1
  port: $ph
hosts:
  default:
    paths:
      /:
        file.dir: $tmp/www
CONF
taskset -c 0 h2o -c "$tmp/h2o.conf" > /dev/null 2>&1 &
pids+=($!); h2o_pid=$!
for _ in $(seq 100); do curl -sf --http2-prior-knowledge "http://127.0.0.1:$ph/peers" > /dev/null && break; sleep 0.1; done
cmp -s "$tmp/peers" <(curl -s "http://127.0.0.1:$pn/peers") || { echo "nginx body differs"; exit 1; }
cmp -s "$tmp/peers" <(curl -s --http2-prior-knowledge "http://127.0.0.1:$ph/peers") || { echo "h2o body differs"; exit 1; }

h1() {  # name port pid...
  local nombre=$1 puerto=$2; shift 2
  local antes despues
  antes=$(cpu_ticks "$@")
  taskset -c 1 wrk -t1 -c50 -d"${segundos}s" --latency "http://127.0.0.1:$puerto/peers" > "$tmp/wrk.out"
  despues=$(cpu_ticks "$@")
  local total rps p99
  total=$(awk '/requests in/ {print $1}' "$tmp/wrk.out")
  rps=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out")
  p99=$(awk '$1=="99%" {print $2}' "$tmp/wrk.out")
  linea_cpu h1 "$nombre" "$rps" "$total" "$antes" "$despues" "$p99"
}

# HTTP/1.1 latency with h2load's per-request log: wrk's own percentiles on this VM carry tens of
# milliseconds of its own scheduling for every server alike (nginx included), h2load's do not.
h1lat() {  # name port
  local nombre=$1 puerto=$2
  taskset -c 1 h2load --h1 -c50 -D"$segundos" --log-file="$tmp/h1.log" "http://127.0.0.1:$puerto/peers" > "$tmp/h1.out"
  local rps p99
  rps=$(awk '/^finished in/ {print $4}' "$tmp/h1.out")
  p99=$(awk '{print $3}' "$tmp/h1.log" | sort -n | awk '{a[NR]=$1} END {printf "%.2fms", a[int(NR*0.99)]/1000}')
  printf "h1 (h2load --h1)  %-18s %10.0f req/s  p99 %s\n" "$nombre" "$rps" "$p99"
}

h2() {  # name port pid...
  local nombre=$1 puerto=$2; shift 2
  local antes despues
  antes=$(cpu_ticks "$@")
  taskset -c 1 h2load -c50 -m10 -D"$segundos" --log-file="$tmp/h2.log" "http://127.0.0.1:$puerto/peers" > "$tmp/h2.out"
  despues=$(cpu_ticks "$@")
  local total rps p99
  total=$(awk '/^requests:/ {print $8}' "$tmp/h2.out")
  rps=$(awk '/^finished in/ {print $4}' "$tmp/h2.out")
  p99=$(awk '{print $3}' "$tmp/h2.log" | sort -n | awk '{a[NR]=$1} END {printf "%.2fms", a[int(NR*0.99)]/1000}')
  linea_cpu h2c "$nombre" "$rps" "$total" "$antes" "$despues" "$p99"
}

echo "# $(date -u +%F) $(nproc) CPUs; ${segundos}s per round, $rondas rounds, alternating; h2o num-threads ${H2O_HILOS:-2}"
if [ "${SOLO:-h1}" = h1 ]; then
  for r in $(seq "$rondas"); do
    h1 velmora-unificado "$pv" "$servicio"
    h1 nginx "$pn" "$nginx_worker"
  done
  for r in $(seq "$rondas"); do
    h1lat velmora-unificado "$pv"
    h1lat nginx "$pn"
  done
fi
if [ "${SOLO:-h2c}" = h2c ]; then
  for r in $(seq "$rondas"); do
    h2 velmora-unificado "$pv" "$servicio"
    h2 h2o "$ph" "$h2o_pid"
  done
fi
