#!/usr/bin/env bash
# A small VelmoraChain network on this machine's loopback, moving on its own: three nodes of
# the service (seed on 8151, norte on 8152, sur on 8153), each beside its own stand-ins of the
# outside services (chain node with ZeroMQ feeds, reward engine, proving service, rule-based
# model), packet-sensor feeders, peer relays between the nodes, swarm workers, swap offers, a
# signer of attestations and webhooks, and a WebSocket client printing seed's live events.
# Installs what it needs, builds, starts everything, says where to look, and on Ctrl-C stops
# every process it started (by the pids it recorded, listed in <dir>/pids).
#   VELMORA_DEMO_DIR   where the nodes' files and logs go (default ./estado/demo, wiped at start)
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
. "$raiz/scripts/cache.sh"
"$raiz/scripts/dependencias.sh" servicio
cmake -S "$raiz" -B "$raiz/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_DEMO=ON >/dev/null
cmake --build "$raiz/build" -j "$(nproc)" --target velmora-unificado velmora-demo

dir="${VELMORA_DEMO_DIR:-$raiz/estado/demo}"
# Wiped at start, but only if it is a demo folder (it has the pid list) or empty.
if [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ] && [ ! -f "$dir/pids" ]; then
  echo "$dir no es una carpeta de la demo (no tiene pids) y no esta vacia: elige otra con VELMORA_DEMO_DIR" >&2
  exit 1
fi
rm -rf "$dir"
mkdir -p "$dir"
chmod 700 "$dir"
demo="$raiz/build/velmora-demo"
servicio="$raiz/build/velmora-unificado"
nodos=(seed norte sur)

# The shared HMAC secret: the nodes take the first readable secret file, else the variable.
# The demo's signer must sign with the same bytes.
entorno_secreto=()
if [ -r /run/secrets/talvek_hmac ]; then
  secreto=/run/secrets/talvek_hmac
elif [ -r /opt/secrets/talvek_hmac ]; then
  secreto=/opt/secrets/talvek_hmac
else
  secreto="$dir/talvek_hmac"
  (umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$secreto")
  entorno_secreto=("TALVEK_HMAC_SECRET=$(cat "$secreto")")
fi
webhook="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"

pids=()
: > "$dir/pids"
parar() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  echo "demo parada: ${#pids[@]} procesos terminados (${pids[*]})"
}
trap 'parar; exit 130' INT
trap 'parar; exit 143' TERM
trap parar EXIT

# lanzar <name> <log or -> <command...>: records the pid; "-" keeps the output on this terminal.
lanzar() {
  local nombre=$1 log=$2
  shift 2
  if [ "$log" = - ]; then "$@" & else "$@" >"$log" 2>&1 & fi
  pids+=($!)
  echo "$! $nombre" >> "$dir/pids"
}

abierto() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# 1. The stand-ins (they write each node's sealed memory and published checksums first).
lanzar red - env VELMORA_DEMO_SECRETO="$secreto" BRIDGE_WEBHOOK_SECRET="$webhook" "$demo" red "$dir"
for _ in $(seq 1 100); do
  abierto 5000 && break
  kill -0 "${pids[0]}" 2>/dev/null || { echo "los servicios de apoyo no arrancaron" >&2; exit 1; }
  sleep 0.1
done
abierto 5000 || { echo "los servicios de apoyo no abrieron sus puertos" >&2; exit 1; }

# 2. The three nodes, each with its plan's environment and nothing else.
for n in "${nodos[@]}"; do
  mapfile -t plan < <("$demo" plan "$n" "$dir")
  lanzar "$n" "$dir/$n.log" env -i PATH="$PATH" "${plan[@]}" "${entorno_secreto[@]}" \
    BRIDGE_WEBHOOK_SECRET="$webhook" "$servicio"
done
for i in 0 1 2; do
  n=${nodos[$i]}
  pid=${pids[$((i + 1))]}
  for _ in $(seq 1 300); do
    grep -q '^\[unificado\] :' "$dir/$n.log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^\[unificado\] :' "$dir/$n.log" 2>/dev/null; then
    echo "el nodo $n no arranco:" >&2
    tail -n 5 "$dir/$n.log" >&2
    exit 1
  fi
done

# 3. A WebSocket client on seed's /ws.
lanzar ws - "$demo" ws 8151

# A Prometheus configuration for whoever wants to watch the alerts (see README, "Demo").
cat > "$dir/prometheus.yml" <<EOF2
global:
  scrape_interval: 5s
  evaluation_interval: 5s
rule_files:
  - $raiz/despliegue/alertas.yml
scrape_configs:
  - job_name: velmora
    static_configs:
      - targets: ['127.0.0.1:8151', '127.0.0.1:8152', '127.0.0.1:8153']
EOF2

cat <<EOF2

== demo en marcha: seed :8151, norte :8152, sur :8153 (logs y ficheros en $dir) ==
  curl -s 127.0.0.1:8151/panel/estado          los cuatro modulos vivos (modules_alive 4)
  curl -s 127.0.0.1:8152/federacion/estado     tres nodos reportando; IPs vistas en varios nodos
  curl -s 127.0.0.1:8153/malla/clima           campañas que golpean varios nodos
  curl -s 127.0.0.1:8151/mirel/decisiones      la operadora decide cada 60 s (reglas; en sur, el modelo)
  curl -s 127.0.0.1:8151/metrics               las metricas que lee Prometheus
Ctrl-C para todo (se paran los ${#pids[@]} procesos que arranco este script).

EOF2

# Until Ctrl-C, or until one of them stops on its own.
set +e
wait -n "${pids[@]}"
echo "un proceso de la demo termino por su cuenta; se para todo" >&2
exit 1
