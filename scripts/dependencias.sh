#!/usr/bin/env bash
# Installs the Debian 12 packages a task needs, only those that are missing.
#   scripts/dependencias.sh servicio   build and run the service
#   scripts/dependencias.sh pruebas    also build and run the tests and the fuzz targets
#   scripts/dependencias.sh bench      also run the benchmarks
#   scripts/dependencias.sh paquete    also build, check and install the Debian package
set -euo pipefail

servicio=(cmake ninja-build g++ pkg-config ccache libboost1.81-dev libboost-url1.81-dev libnghttp2-dev
          nlohmann-json3-dev libzmq3-dev libspdlog-dev libssl-dev libsystemd-dev ca-certificates)
pruebas=(libgtest-dev libgmock-dev curl nghttp2-client iproute2 iptables util-linux prometheus
         clang libclang-rt-14-dev llvm)  # clang, libFuzzer and the sanitizer runtimes, llvm-symbolizer
bench=(wrk nginx-light h2o libbenchmark-dev linux-perf)
paquete=(dpkg-dev file lintian systemd curl)

case "${1:-servicio}" in
  servicio) quiere=("${servicio[@]}") ;;
  pruebas) quiere=("${servicio[@]}" "${pruebas[@]}") ;;
  bench) quiere=("${servicio[@]}" "${pruebas[@]}" "${bench[@]}") ;;
  paquete) quiere=("${servicio[@]}" "${paquete[@]}") ;;
  *) echo "uso: $0 servicio|pruebas|bench|paquete" >&2; exit 2 ;;
esac

faltan=()
for p in "${quiere[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || faltan+=("$p")
done
[ ${#faltan[@]} -eq 0 ] && exit 0

echo "instalando: ${faltan[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "hace falta root para instalar paquetes (sudo $0 $*)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${faltan[@]}" >/dev/null
# The package starts its own daemons; the tests start the ones they need themselves.
for s in nginx h2o prometheus; do
  systemctl disable --now "$s" >/dev/null 2>&1 || true
done
