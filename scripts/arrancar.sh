#!/usr/bin/env bash
# Fresh machine to running service: installs what is missing, builds, and starts the service on
# this machine's defaults. The service reads its settings from the environment only; this
# script fills in the two that a fresh machine cannot serve as they are:
#  - no HMAC secret configured (no /run/secrets/talvek_hmac, /opt/secrets/talvek_hmac or
#    TALVEK_HMAC_SECRET): a random one is made once in the state folder (mode 0600) and used;
#  - RUTA_FEDERACION and RUTA_MEMORIA_MIREL point into the state folder unless set.
# The state folder is $VELMORA_ESTADO, default ./estado beside this checkout.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
"$raiz/scripts/dependencias.sh" servicio
"$raiz/scripts/compilar.sh" -DVELMORA_TESTS=OFF

estado="${VELMORA_ESTADO:-$raiz/estado}"
mkdir -p "$estado"
chmod 700 "$estado"
if [ ! -r /run/secrets/talvek_hmac ] && [ ! -r /opt/secrets/talvek_hmac ] && [ -z "${TALVEK_HMAC_SECRET:-}" ]; then
  secreto="$estado/talvek_hmac"
  if [ ! -s "$secreto" ]; then
    (umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$secreto")
    echo "secreto HMAC nuevo en $secreto (0600); compartelo con el firmante de atestaciones"
  else
    echo "secreto HMAC en $secreto"
  fi
  chmod 600 "$secreto"
  TALVEK_HMAC_SECRET="$(cat "$secreto")"
  export TALVEK_HMAC_SECRET
fi
export RUTA_FEDERACION="${RUTA_FEDERACION:-$estado/federacion.json}"
export RUTA_MEMORIA_MIREL="${RUTA_MEMORIA_MIREL:-$estado/mirel_memoria.json}"
exec "$raiz/build/velmora-unificado"
