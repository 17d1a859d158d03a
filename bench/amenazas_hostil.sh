#!/usr/bin/env bash
# Hostile single requests against the threat routes (and every other POST route): per attack, a
# fresh service pinned to CPU 0, the request sent from CPU 1, and from /proc/<pid>: the CPU time
# the service spent on the request (the sum over its threads of /proc/<pid>/task/*/schedstat,
# user and kernel, in ns), the peak of its resident size above what it held just before (VmHWM
# reset through clear_refs), and what it still holds after.
#   bench/amenazas_hostil.sh [ATTACK...]      (default: all; names below)
# BINARIO=<path> measures another build (default build/velmora-unificado); LIMITE_S bounds each
# request (default 120 s: a request still running is reported as such and the service killed).
# Each service first gets a small body (`{}`) on the same route, so that the figures leave out
# the process's own first-use costs (code pages, lazy set-up). Attacks whose name starts with
# "cpu_" run on SERVICIOS fresh services (default 3), each sent the body REPETICIONES times
# (default 5): "first" is the median over the services of their first request (the heap grows,
# its new pages are touched for the first time), "next" the mean of the others.
# "serie_malla" (not run by default) sends 16 pulses of new addresses, each with others, to one
# service and prints the CPU of each: the origins only grow, and their index doubles on the way.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
bin="${BINARIO:-$raiz/build/velmora-unificado}"
[ -x "$bin" ] || { echo "build first: scripts/compilar.sh" >&2; exit 1; }
export PYTHONPATH="$raiz/bench${PYTHONPATH:+:$PYTHONPATH}"  # hostil_comun.py
exec python3 -B - "$bin" "${LIMITE_S:-120}" "${REPETICIONES:-5}" "${SERVICIOS:-3}" "$@" <<'PY'
import os, sys, tempfile, time, shutil
import hostil_comun
from hostil_comun import L, estado, lista, puertos, reiniciar_pico, rellenar

BIN, LIMITE, REPS, SERVICIOS = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

NODO = b"n" * (1 << 20)
REG = b'["1","x",1,[],[],1,"x",[],0,0]'

ATAQUES = {
  # name: (route, body, what it is)
  "cpu_xdp_nuevas": ("/xdp/evento", lambda: lista(b"[", lambda i: b'[0,"%x",1,"",0,0,0,""]' % i, b"]"),
                     "array-form events, each from a new address"),
  "cpu_xdp_puertos": ("/xdp/evento", lambda: lista(b"[", lambda i: b'[0,"a",%d,"",%d,0,0,""]' % (i % 65536, i % 256), b"]"),
                      "events of one address to every port and flag byte, round and round"),
  "cpu_xdp_objetos": ("/xdp/evento", lambda: lista(b"[", lambda i: b'{"ts":%d,"src_ip":"%x","dst_port":%d,"proto":"tcp","tcp_flags":2,"pkt_size":60,"ttl":64,"iface":"eth0"}' % (i, i, i % 65536), b"]"),
                      "object-form events from new addresses"),
  "cpu_fed_nuevas": ("/federacion/amenazas", lambda: lista(b'{"nodo":"n","amenazas":[', lambda i: b'["%x","x",1,[],[],1,"x",[],0,0]' % i, b"]}"),
                     "smallest records, each a new address (cap eviction)"),
  "cpu_fed_misma": ("/federacion/amenazas", lambda: rellenar(b'{"nodo":"n","amenazas":[', REG, b"]}"),
                    "smallest records, all one address (merges)"),
  "cpu_fed_puertos": ("/federacion/amenazas", lambda: b'{"nodo":"n","amenazas":[' + b",".join(b'["a","x",1,' + puertos(s) + b',[],1,"x",[],0,0]' for s in range(5)) + b"]}",
                      "five records of one address, each with all 65,536 ports in another order"),
  "cpu_fed_nombres": ("/federacion/amenazas", lambda: b'{"nodo":"n","amenazas":[["b","x",1,[],[],1,"x",[' + b",".join(b'"%x"' % i for i in range(90000)) + b'],0,0],["b","x",1,[],[],1,"x",[' + b",".join(b'"%x"' % i for i in range(45000, 135000)) + b"],0,0]]}",
                      "two records of one address seen by 90,000 names each, half shared"),
  "cpu_fed_nodo_largo": ("/federacion/amenazas", lambda: rellenar(b'{"nodo":"' + NODO + b'","amenazas":[', REG, b"]}"),
                         "a 1 MiB node name over the smallest records of one address"),
  "cpu_malla_nuevas": ("/malla/pulso", lambda: lista(b'{"nodo":"a","ips":[', lambda i: b'"%x"' % i, b"]}"),
                       "distinct short addresses"),
  "cpu_malla_nodo_largo": ("/malla/pulso", lambda: rellenar(b'{"nodo":"' + NODO + b'","ips":[', b'"1"', b"]}"),
                           "a 1 MiB node name listing one address over and over"),
  "malla_issue": ("/malla/pulso", lambda: b'{"nodo":"' + b"n" * 20000 + b'","ips":[' + b",".join(b'"%d"' % i for i in range(15000)) + b"]}",
                  "a 20,000-byte node name and 15,000 addresses (144 KB)"),
  "malla_issue_2mib": ("/malla/pulso", lambda: lista(b'{"nodo":"' + b"n" * 20000 + b'","ips":[', lambda i: b'"%x"' % i, b"]}"),
                       "a 20,000-byte node name and distinct addresses up to 2 MiB"),
  "fed_visto_vacios": ("/federacion/amenazas", lambda: rellenar(b'{"nodo":"n","amenazas":[["1","x",1,[],[],1,"x",[', b'""', b"],0,0]]}"),
                       "one record seen by empty names"),
  "fed_visto_distintos": ("/federacion/amenazas", lambda: lista(b'{"nodo":"n","amenazas":[["1","x",1,[],[],1,"x",[', lambda i: b'"%x"' % i, b"],0,0]]}"),
                          "one record seen by distinct names"),
  "fed_puertos_repetidos": ("/federacion/amenazas", lambda: rellenar(b'{"nodo":"n","amenazas":[["1","x",1,[', b"7", b'],[],1,"x",[],0,0]]}'),
                            "one record with one port repeated"),
  "malla_objetos": ("/malla/pulso", lambda: rellenar(b"[", b"{}", b"]"), "a body of empty objects"),
  "malla_arreglos": ("/malla/pulso", lambda: rellenar(b"[", b"[]", b"]"), "a body of empty arrays"),
  "malla_textos": ("/malla/pulso", lambda: rellenar(b"[", b'""', b"]"), "a body of empty strings"),
  "malla_claves": ("/malla/pulso", lambda: lista(b"{", lambda i: b'"%x":{}' % i, b"}"), "an object of many members"),
  "guardian_objetos": ("/talvek/guardian", lambda: rellenar(b"[", b"{}", b"]"), "a body of empty objects"),
  "guardian_miembro": ("/talvek/guardian", lambda: rellenar(b'{"direccion":[', b"{}", b"]}"), "empty objects in the member read"),
  "proponer_objetos": ("/edge/htlc/proponer", lambda: rellenar(b"[", b"{}", b"]"), "a body of empty objects"),
  "reclamar_miembro": ("/edge/htlc/reclamar", lambda: rellenar(b'{"preimagen":[', b"{}", b"]}"), "empty objects in the member read"),
  "minar_objetos": ("/minero/minar", lambda: rellenar(b'{"limite_s":0,"x":[', b"{}", b"]}"), "empty objects beside the request"),
  "poi_atestacion": ("/poi/submit", lambda: rellenar(b'{"attestation":[', b"{}", b"]}"), "empty objects as the attestation"),
  "alta_objetos": ("/contribuidor/alta", lambda: rellenar(b"[", b"{}", b"]"), "a body of empty objects"),
  "reporte_estado": ("/swarm/reporte", lambda: rellenar(b'{"nombre":"a","tipo":"b","intervalo_esperado_s":1,"estado":[', b"{}", b"]}"), "a worker status of empty objects"),
  "htlc_miembros": ("/htlc/registrar", lambda: lista(b'{"hash":"h",', lambda i: b'"%x":0' % i, b"}"), "a record of many members"),
  "htlc_objetos": ("/htlc/registrar", lambda: rellenar(b'{"hash":"h","a":[', b"{}", b"]}"), "a record with a member of empty objects"),
  "webhook_objetos": ("/webhook", lambda: rellenar(b"[", b"{}", b"]"), "a body of empty objects"),
}

def arrancar(tmp):
    return hostil_comun.arrancar(BIN, tmp, ["taskset", "-c", "0"])

def post(puerto, ruta, cuerpo):
    return hostil_comun.post(puerto, ruta, cuerpo, limite=LIMITE)

os.sched_setaffinity(0, {1})
nombres = sys.argv[5:] or list(ATAQUES)
print(f"binary: {BIN}")
print(f"{'attack':22s} {'route':21s} {'bytes':>9s} {'status':>6s} {'CPU first':>10s} {'CPU next':>9s} {'peak +MiB':>10s} {'held +MiB':>10s}  body")

def una_vez(ruta, cuerpo, reps):
    # One fresh service: CPU and peak of each of `reps` requests, what it holds at the end.
    tmp = tempfile.mkdtemp()
    p, puerto = arrancar(tmp)
    try:
        time.sleep(0.3)
        post(puerto, ruta, b"{}")
        cpus, picos, codigo = [], [], "?"
        a0 = estado(p.pid)
        for i in range(reps):
            reiniciar_pico(p.pid)
            a = estado(p.pid)
            codigo = post(puerto, ruta, cuerpo)
            if codigo is None:
                codigo = f">{LIMITE:.0f}s"
                break
            b = estado(p.pid)
            cpus.append(b["cpu"] - a["cpu"]); picos.append(b["VmHWM"] - a["VmRSS"])
        return codigo, cpus, picos, estado(p.pid)["VmRSS"] - a0["VmRSS"]
    finally:
        p.kill(); p.wait(); shutil.rmtree(tmp, ignore_errors=True)

def serie_malla():
    tmp = tempfile.mkdtemp()
    p, puerto = arrancar(tmp)
    try:
        time.sleep(0.3)
        total = 0
        for k in range(16):
            cuerpo = lista(b'{"nodo":"a","ips":[', lambda i: b'"%x.%x"' % (k, i), b"]}")
            n = cuerpo.count(b",") + 1
            a = estado(p.pid)
            post(puerto, "/malla/pulso", cuerpo)
            b = estado(p.pid)
            total += n
            print(f"serie_malla pulse {k + 1:2d}: {total:9d} origins, CPU {b['cpu'] - a['cpu']:4.0f} ms, RSS {b['VmRSS'] // 1024} MiB", flush=True)
    finally:
        p.kill(); p.wait(); shutil.rmtree(tmp, ignore_errors=True)

for nombre in nombres:
    if nombre == "serie_malla":
        serie_malla()
        continue
    ruta, hacer, que = ATAQUES[nombre]
    cuerpo = hacer()
    assert len(cuerpo) <= L, nombre
    cpu = nombre.startswith("cpu_")
    vueltas = [una_vez(ruta, cuerpo, REPS if cpu else 1) for _ in range(SERVICIOS if cpu else 1)]
    codigo = vueltas[-1][0]
    primeros = sorted(v[1][0] for v in vueltas if v[1])
    siguientes = [c for v in vueltas for c in v[1][1:]]
    picos = [x for v in vueltas for x in v[2]]
    primero = f"{primeros[len(primeros) // 2]:.0f} ms" if primeros else "-"
    siguiente = f"{sum(siguientes) / len(siguientes):.0f} ms" if siguientes else "-"
    pico = f"{max(picos) / 1024:.1f}" if picos else "-"
    print(f"{nombre:22s} {ruta:21s} {len(cuerpo):9d} {codigo:>6s} {primero:>10s} {siguiente:>9s} {pico:>10s} {vueltas[-1][3] / 1024:10.1f}  {que}", flush=True)
PY
