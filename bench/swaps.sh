#!/usr/bin/env bash
# GET /edge/htlc and GET /swarm with 100,000 offers and 100,000 workers, served by the service's
# own server and routes (build/bench/swaps_bench --servir, limiter included), against nginx
# serving the very same bodies as static files. Each GET is one curl on a new connection from a
# source address of its own (the limiter counts per address); the time is curl's time_total.
# Needs: scripts/compilar.sh -DVELMORA_BENCH=ON, curl, nginx, python3.
#   bench/swaps.sh [entries] [rounds]
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
n="${1:-100000}"
rondas="${2:-7}"
bin="$raiz/build/bench/swaps_bench"
tmp="$(mktemp -d)"
chmod 755 "$tmp"  # nginx's workers read the bodies as another user
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT

"$bin" --servir "$n" > "$tmp/servicio.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do grep -q lleno "$tmp/servicio.log" && break; sleep 0.1; done
grep -q lleno "$tmp/servicio.log" || { echo "the board did not fill: $(cat "$tmp/servicio.log")" >&2; exit 1; }
puerto="$(sed -n 's/^puerto //p' "$tmp/servicio.log")"

libre() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
mkdir -p "$tmp/www/edge" "$tmp/logs"
curl -s --interface 127.0.200.1 -o "$tmp/www/edge/htlc" "http://127.0.0.1:$puerto/edge/htlc"
curl -s --interface 127.0.200.2 -o "$tmp/www/swarm" "http://127.0.0.1:$puerto/swarm"
pn="$(libre)"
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
    default_type application/json;
  }
}
CONF
nginx -p "$tmp" -e "$tmp/logs/error.log" -c "$tmp/nginx.conf" &
pids+=($!)
sleep 0.5

medir() {  # url source-address -> seconds; anything but a 200 with the whole board stops the run
  local r
  r="$(curl -s -o /dev/null --interface "$2" -w '%{http_code} %{size_download} %{time_total}' "$1")"
  set -- $r "$1"
  [ "$1" = 200 ] && [ "$2" -gt 1000000 ] || { echo "bad reply from $4: $r" >&2; exit 1; }
  echo "$3"
}
mediana() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)] * 1000}'; }

servidor="${pids[0]}"
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000 / hz}' "/proc/$servidor/stat"; }
echo "entries: $n each; body bytes: /edge/htlc $(stat -c %s "$tmp/www/edge/htlc"), /swarm $(stat -c %s "$tmp/www/swarm")"
k=0
for ruta in /edge/htlc /swarm; do
  : > "$tmp/s"; : > "$tmp/g"
  cpu=0
  for r in $(seq "$rondas"); do
    k=$((k + 1))
    antes="$(cpu_ms)"
    medir "http://127.0.0.1:$puerto$ruta" "127.0.201.$k" >> "$tmp/s"
    cpu="$(awk -v a="$antes" -v b="$(cpu_ms)" -v c="$cpu" 'BEGIN {print c + b - a}')"
    medir "http://127.0.0.1:$pn$ruta" "127.0.202.$k" >> "$tmp/g"
  done
  echo "GET $ruta  service median $(mediana < "$tmp/s") ms   nginx median $(mediana < "$tmp/g") ms   ($rondas rounds, alternating; service CPU $(awk -v c="$cpu" -v n="$rondas" 'BEGIN {printf "%.1f", c / n}') ms per GET)"
done
