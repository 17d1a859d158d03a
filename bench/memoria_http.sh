#!/usr/bin/env bash
# GET /mirel/memoria over a memory of 100,000 records (half of them released), side by side with
# nginx serving the same reply bytes as a static file. Each request is a new HTTP/1.1 connection
# from its own 127.3.x.y address (the service limits each address), timed by curl
# (time_total); requests alternate between the two servers.
#   bench/memoria_http.sh [REQUESTS]        (default 300 each; needs scripts/compilar.sh -DVELMORA_BENCH=ON)
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
bin="$raiz/build/velmora-unificado"
gen="$raiz/build/bench/memoria_bench"
n="${1:-300}"
dir="$(mktemp -d)"
chmod 755 "$dir"
pid_servicio=""
pid_nginx=""
limpiar() {
  [ -n "$pid_servicio" ] && kill "$pid_servicio" 2>/dev/null || true
  [ -n "$pid_nginx" ] && kill "$pid_nginx" 2>/dev/null || true
  rm -rf "$dir"
}
trap limpiar EXIT

puerto_libre() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    ss -ltnH "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

# nginx is both the chain node (a fixed height: records 100,000..149,999 released) and the peer.
pn=$(puerto_libre)
mkdir -p "$dir/www" "$dir/tmp"
cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$pn;
    location = /nodo { default_type application/json; return 200 '{"result":151000,"error":null,"id":"altura"}'; }
    location / { root $dir/www; default_type application/json; }
  }
}
EOF
nginx -p "$dir" -c "$dir/nginx.conf" &
pid_nginx=$!

"$gen" --generar="$dir/memoria.json" 100000
env -i PATH=/usr/bin:/bin PUERTO=0 TALVEK_HMAC_SECRET=bench NODO_RPC="http://127.0.0.1:$pn/nodo" \
  ZK_URL=http://127.0.0.1:9 MODELO_URL=http://127.0.0.1:9 NUVEL_URL=http://127.0.0.1:9 \
  ZMQ_BLOQUES=tcp://127.0.0.1:9 ZMQ_TX=tcp://127.0.0.1:9 RUTA_FEDERACION="$dir/federacion.json" \
  RUTA_SHA256SUMS="$dir/SHA256SUMS" RUTA_MEMORIA_MIREL="$dir/memoria.json" "$bin" >"$dir/salida" 2>&1 &
pid_servicio=$!
for _ in $(seq 200); do
  grep -q '^\[unificado\] :' "$dir/salida" && break
  sleep 0.05
done
ps=$(sed -n 's/^\[unificado\] :\([0-9]*\) .*/\1/p' "$dir/salida")
[ -n "$ps" ] || { echo "the service did not start" >&2; exit 1; }

origen() { echo "127.3.$(($1 / 250)).$(($1 % 250 + 1))"; }
for i in $(seq 50); do
  curl -s --interface "$(origen $((1000 + i)))" "http://127.0.0.1:$ps/mirel/memoria" >"$dir/www/memoria.json"
  grep -q '"altura_cadena":151000' "$dir/www/memoria.json" && break
  sleep 0.1
done
grep -q '"altura_cadena":151000' "$dir/www/memoria.json" || { echo "no height from the node" >&2; exit 1; }
chmod 644 "$dir/www/memoria.json"
echo "reply: $(stat -c %s "$dir/www/memoria.json") bytes; $(grep -o '"decisiones":[0-9]*' "$dir/www/memoria.json") released"

: >"$dir/t_servicio"
: >"$dir/t_nginx"
for i in $(seq "$n"); do
  curl -s -o /dev/null --interface "$(origen "$i")" -w '%{time_total}\n' "http://127.0.0.1:$ps/mirel/memoria" >>"$dir/t_servicio"
  curl -s -o /dev/null --interface "$(origen "$i")" -w '%{time_total}\n' "http://127.0.0.1:$pn/memoria.json" >>"$dir/t_nginx"
done
resumen() {
  sort -n "$1" | awk '{v[NR]=$1*1000} END {printf "median %.3f ms, p95 %.3f ms, max %.3f ms (%d requests)\n", v[int((NR+1)/2)], v[int(NR*0.95)], v[NR], NR}'
}
echo "velmora-unificado /mirel/memoria: $(resumen "$dir/t_servicio")"
echo "nginx, same bytes, static file:   $(resumen "$dir/t_nginx")"
