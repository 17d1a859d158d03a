#!/usr/bin/env bash
# Last step of scripts/probar.sh: builds the Debian package from the same build, checks it
# with lintian (no error allowed), installs it with dpkg -i, checks the installed unit with
# systemd-analyze (verify clean, security exposure "OK" or better), and starts the installed
# binary until its start-up line and one answer. A package installed here by this script is
# purged at the end; one that was installed before is left installed (upgraded).
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
deb="$("$raiz/scripts/paquete.sh" | tail -n 1)"
echo "paquete: $deb"

echo "== lintian"
lintian --fail-on error "$deb"

estaba=0
dpkg-query -W -f='${Status}' velmora-unificado 2>/dev/null | grep -q 'install ok installed' && estaba=1
tmp="$(mktemp -d)"
pid=""
limpiar() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
  if [ "$estaba" = 0 ]; then dpkg --purge velmora-unificado >/dev/null 2>&1 || true; fi
}
trap limpiar EXIT

echo "== dpkg -i"
dpkg -i "$deb" >/dev/null
for f in /usr/bin/velmora-unificado /lib/systemd/system/velmora-unificado.service /etc/default/velmora-unificado \
         /usr/share/velmora-unificado/alertas.yml /usr/share/velmora-unificado/tablero.json \
         /usr/share/man/man8/velmora-unificado.8.gz; do
  [ -e "$f" ] || { echo "falta $f" >&2; exit 1; }
done
dpkg-query -W -f='${Conffiles}\n' velmora-unificado | grep -q '^ /etc/default/velmora-unificado ' \
  || { echo "/etc/default/velmora-unificado no es un conffile" >&2; exit 1; }

echo "== systemd-analyze verify"
verificacion="$(systemd-analyze verify /lib/systemd/system/velmora-unificado.service 2>&1)"
if [ -n "$verificacion" ]; then echo "$verificacion" >&2; exit 1; fi
echo "== systemd-analyze security"
nota="$(systemd-analyze security --offline=yes /lib/systemd/system/velmora-unificado.service 2>&1 | tail -n 1)"
echo "$nota"
echo "$nota" | grep -Eq ': [0-9.]+ (OK|SAFE|PERFECT)' || { echo "exposicion por encima de OK" >&2; exit 1; }

echo "== binario instalado"
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin PUERTO=0 TALVEK_HMAC_SECRET=secreto-de-prueba-del-paquete \
  NODO_RPC=http://127.0.0.1:9 ZK_URL=http://127.0.0.1:9 MODELO_URL=http://127.0.0.1:9 NUVEL_URL=http://127.0.0.1:9 \
  ZMQ_BLOQUES=tcp://127.0.0.1:9 ZMQ_TX=tcp://127.0.0.1:9 \
  RUTA_FEDERACION="$tmp/federacion.json" RUTA_MEMORIA_MIREL="$tmp/mirel_memoria.json" RUTA_SHA256SUMS="$tmp/SHA256SUMS" \
  /usr/bin/velmora-unificado >"$tmp/salida" 2>"$tmp/errores" &
pid=$!
puerto=""
for _ in $(seq 1 200); do
  puerto="$(sed -n 's/^\[unificado\] :\([0-9]*\) PoI+NUVEL en un solo proceso$/\1/p' "$tmp/salida")"
  [ -n "$puerto" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$puerto" ]; then
  echo "el binario instalado no arranco" >&2
  cat "$tmp/salida" "$tmp/errores" >&2
  exit 1
fi
grep '^\[unificado\]' "$tmp/salida"
curl -sf --max-time 5 "http://127.0.0.1:$puerto/peers" | grep -q '"red":"VelmoraChain"'
echo "GET /peers: 200"
echo "paquete comprobado"
