#!/usr/bin/env bash
# Threat intake and publication over HTTP, side by side with nginx on the same requests.
#   bench/amenazas.sh [EVENTOS]     (default 1,000,000 events per intake run)
# BINARIO=<path> runs another build of the service (default build/velmora-unificado).
# Needs a build with -DVELMORA_BENCH=ON (scripts/compilar.sh -DVELMORA_BENCH=ON) and nginx-light
# (scripts/dependencias.sh bench). The service and nginx run pinned to CPU 0 (one worker each),
# the load client to CPU 1.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
build="$raiz/build"
eventos="${1:-1000000}"
cliente="$build/bench/amenazas_ingesta_bench"
servicio="${BINARIO:-$build/velmora-unificado}"
[ -x "$cliente" ] || { echo "build first: scripts/compilar.sh -DVELMORA_BENCH=ON" >&2; exit 1; }

tmp="$(mktemp -d)"
pids=()
limpiar() {
  for p in "${pids[@]}" $(cat "$tmp"/s*/pid 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap limpiar EXIT

# The service on CPU 0; echoes its port.
arrancar_servicio() {
  local n="$1"
  mkdir -p "$tmp/s$n"
  env -i PATH=/usr/bin:/bin PUERTO=0 TALVEK_HMAC_SECRET=bench NODO_RPC=http://127.0.0.1:9 ZK_URL=http://127.0.0.1:9 \
    MODELO_URL=http://127.0.0.1:9 NUVEL_URL=http://127.0.0.1:9 ZMQ_BLOQUES=tcp://127.0.0.1:9 ZMQ_TX=tcp://127.0.0.1:9 \
    RUTA_FEDERACION="$tmp/s$n/federacion.json" RUTA_MEMORIA_MIREL="$tmp/s$n/memoria.json" \
    RUTA_SHA256SUMS="$tmp/s$n/SHA256SUMS" \
    taskset -c 0 "$servicio" >"$tmp/s$n/salida" 2>&1 &
  echo $! >"$tmp/s$n/pid"  # called in a subshell: the pid goes through a file
  for _ in $(seq 100); do
    if grep -q '^\[unificado\] :' "$tmp/s$n/salida"; then
      sed -n 's/^\[unificado\] :\([0-9]*\).*/\1/p' "$tmp/s$n/salida"
      return
    fi
    sleep 0.1
  done
  echo "the service did not start" >&2
  exit 1
}

puerto_libre() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# nginx on CPU 0: reads the whole body of the intake route, serves the publication as a file.
pn="$(puerto_libre)"
mkdir -p "$tmp/nginx/www" "$tmp/nginx/body"
cat >"$tmp/nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  server {
    listen 127.0.0.1:$pn;
    location = /xdp/evento {
      client_max_body_size 4m;
      client_body_buffer_size 4m;
      echo_read_request_body;
      echo '{"ok":true}';
    }
    location = /amenazas/vivas { root $tmp/nginx/www; default_type application/json; try_files /vivas.json =404; }
  }
}
EOF
taskset -c 0 nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
pids+=($!)
sleep 0.5

cpu_ms() { awk '{print ($14 + $15) * 10}' "/proc/$1/stat"; }

echo "== intake: $eventos events in 2 MiB batches, every source address new"
ps="$(arrancar_servicio 1)"
pid1="$(cat "$tmp/s1/pid")"
for c in 1 2; do
  desde=$(( (c - 1) * eventos ))
  echo "-- service, $c connection(s):"
  c0="$(cpu_ms "$pid1")"
  taskset -c 1 "$cliente" "$ps" /xdp/evento "$eventos" "$c" "$desde"
  c1="$(cpu_ms "$pid1")"
  echo "   service CPU time $((c1 - c0)) ms: $(( eventos * 1000 / (c1 - c0) )) events per CPU-second of its one core"
  echo "-- nginx (reads the body, answers a fixed text), $c connection(s):"
  taskset -c 1 "$cliente" "$pn" /xdp/evento "$eventos" "$c" "$desde"
done

kill "$pid1"
echo "== GET /amenazas/vivas with 100,000 profiles"
p2="$(arrancar_servicio 2)"
pid2="$(cat "$tmp/s2/pid")"
rss0="$(rss_kib "$pid2")"
taskset -c 1 "$cliente" "$p2" /xdp/evento 100000 1 >/dev/null
curl -s "http://127.0.0.1:$p2/amenazas/vivas" -o "$tmp/nginx/www/vivas.json"
rss1="$(rss_kib "$pid2")"
echo "reply: $(stat -c %s "$tmp/nginx/www/vivas.json") bytes; service RSS grew $(( (rss1 - rss0) * 1024 / 100000 )) bytes per profile (includes the reply buffers)"
medir_get() {
  local puerto="$1" n=0
  for i in $(seq 15); do
    # Every request from an address of its own: the limiter allows 20 per address at once.
    curl -s -o /dev/null --interface "127.9.$((RANDOM % 250)).$((1 + i))" -w '%{time_total}\n' \
      "http://127.0.0.1:$puerto/amenazas/vivas"
  done | sort -n | awk '{a[NR]=$1} END {printf "min %.1f ms, median %.1f ms, max %.1f ms (15 requests)\n", a[1]*1000, a[int((NR+1)/2)]*1000, a[NR]*1000}'
}
echo -n "-- service:  "
c0="$(cpu_ms "$pid2")"
taskset -c 1 bash -c "$(declare -f medir_get); medir_get $p2"
c1="$(cpu_ms "$pid2")"
echo "   service CPU time per request: $(( (c1 - c0) / 15 )) ms"
echo -n "-- nginx (the same bytes from a file): "
taskset -c 1 bash -c "$(declare -f medir_get); medir_get $pn"
