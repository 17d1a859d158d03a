#!/usr/bin/env bash
# Replays each attack of one hostile client against the real binary and prints, per attack: the
# service's resident memory growth (peak above what it held just before: VmHWM reset through
# /proc/<pid>/clear_refs), the CPU time it spent (the sum over its threads of
# /proc/<pid>/task/*/schedstat, user and kernel), and the latency of GET /peers asked by a second
# client from another address at a steady rate during the attack (p50, p99, max; a new connection
# per request, sent on schedule whatever the earlier ones do, 5 s limit each).
#   scripts/compilar.sh -DVELMORA_BENCH=ON && bench/hostil.sh [ATTACK...]   (default: all, in the order of ATAQUES below)
# Every attack gets a fresh service on its own port, started with a soft open-file limit of 1,024
# (the hard limit stays the host's). Every client binds its own 127.x.y.z address; the /peers
# client is 127.99.0.1. Every loop is bounded in count and time; every process started here is
# ended by its pid. Environment: BINARIO (default build/velmora-unificado), AYUDANTE (default
# build/bench/hostil_bench), TASA_PEERS (GET /peers per second, default 100), REPETICIONES (times
# each single-request attack is sent, default 5), SEGUNDOS_SOSTENIDO (default 60), CPU_SERVICIO
# (pin the service to these CPUs, e.g. 0; default unpinned).
# "reposo" (no attack, 10 s of /peers alone) gives the latency and the service's CPU per /peers
# request of the second client; when it has run first, the other rows' CPU leaves that share out.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
bin="${BINARIO:-$raiz/build/velmora-unificado}"
ayudante="${AYUDANTE:-$raiz/build/bench/hostil_bench}"
[ -x "$bin" ] || { echo "build first: scripts/compilar.sh" >&2; exit 1; }
[ -x "$ayudante" ] || { echo "build the helper first: scripts/compilar.sh -DVELMORA_BENCH=ON" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"  # the clients hold thousands of sockets
export PYTHONPATH="$raiz/bench${PYTHONPATH:+:$PYTHONPATH}"  # hostil_comun.py
exec python3 -B - "$bin" "$ayudante" "${TASA_PEERS:-100}" "${REPETICIONES:-5}" "${SEGUNDOS_SOSTENIDO:-60}" \
  "${CPU_SERVICIO:-}" "$@" <<'PY'
import json, resource, shutil, socket, struct, subprocess, sys, tempfile, threading, time
import hostil_comun
from hostil_comun import L, estado, lista, puertos, reiniciar_pico, rellenar

BIN, AYUDANTE, TASA, REPS, SOSTENIDO, CPUS = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), sys.argv[6]
DURO = resource.getrlimit(resource.RLIMIT_NOFILE)[1]

# ---------------------------------------------------------------------------------------------
# The service, its figures, the /peers client.

def arrancar(tmp, duro=None, zmq=None):
    prefijo = ["prlimit", "--nofile=1024:%d" % (duro or DURO)]
    if CPUS: prefijo = ["taskset", "-c", CPUS] + prefijo
    return hostil_comun.arrancar(BIN, tmp, prefijo, zmq)

SONDA = r'''
import os, socket, sys, threading, time, json
puerto, tasa, fin, salida = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
medidas, cerrojo = [], threading.Lock()
def una():
    t = time.monotonic(); ok = False
    try:
        s = socket.socket(); s.bind(("127.99.0.1", 0)); s.settimeout(5)
        s.connect(("127.0.0.1", puerto))
        s.sendall(b"GET /peers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        r = b""
        while True:
            c = s.recv(65536)
            if not c: break
            r += c
        s.close()
        ok = r.startswith(b"HTTP/1.1 200")
    except OSError:
        pass
    with cerrojo: medidas.append((time.monotonic() - t, ok, t))
hilos, t0, i = [], time.monotonic(), 0
while not os.path.exists(fin) and i < tasa * 600:  # at most 10 minutes
    espera = t0 + i / tasa - time.monotonic()
    if espera > 0: time.sleep(espera)
    h = threading.Thread(target=una); h.start(); hilos.append(h); i += 1
for h in hilos: h.join(6)
with cerrojo: json.dump(medidas, open(salida, "w"))
'''

class Sonda:
    def __init__(self, puerto, tmp):
        self.fin, self.salida = tmp + "/fin_sonda", tmp + "/sonda.json"
        self.p = subprocess.Popen([sys.executable, "-c", SONDA, str(puerto), str(TASA), self.fin, self.salida])
    def parar(self):
        open(self.fin, "w").close()
        try: self.p.wait(20)
        except subprocess.TimeoutExpired: self.p.kill(); self.p.wait()
        self.medidas = json.load(open(self.salida))
        return cifras(self.medidas)

def cifras(m):
    t = sorted(x[0] * 1000 for x in m)
    fallos = sum(1 for x in m if not x[1])
    if not t: return {"n": 0, "fallos": 0, "p50": 0, "p99": 0, "max": 0, "lentas": 0}
    return {"n": len(t), "fallos": fallos, "p50": t[len(t) // 2], "p99": t[min(len(t) - 1, int(len(t) * 0.99))],
            "max": t[-1], "lentas": sum(1 for x in t if x > 100)}

def get_peers(puerto):
    s = socket.create_connection(("127.0.0.1", puerto), 5)
    s.sendall(b"GET /peers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    while s.recv(65536): pass
    s.close()

def post(puerto, ruta, cuerpo, desde=None, limite=120):
    r = hostil_comun.post(puerto, ruta, cuerpo, desde, limite)
    return "timeout" if r is None else r

def ayudante(*args, limite=200):
    r = subprocess.run([AYUDANTE] + [str(a) for a in args], capture_output=True, text=True, timeout=limite)
    return (r.stdout.strip().splitlines() or [""])[-1] + (" " + r.stderr.strip() if r.stderr.strip() else "")

def del_servicio(puerto, red):
    # The service's side of its connections from 127.<red>.x.y, from /proc/net/tcp: remote address
    # -> state (1 ESTABLISHED; a socket it has closed with unsent data lingers as FIN_WAIT1, 4).
    estados = {}
    for l in open("/proc/net/tcp").read().splitlines()[1:]:
        c = l.split()
        local, remoto, st = c[1], c[2], int(c[3], 16)
        if int(local.split(":")[1], 16) != puerto: continue
        ip = socket.inet_ntoa(struct.pack("<I", int(remoto.split(":")[0], 16)))
        if ip.startswith("127.%d." % red): estados[ip + ":" + str(int(remoto.split(":")[1], 16))] = st
    return estados

def estado_tcp(s):
    return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]  # 1 ESTABLISHED, 7 CLOSE, 8 CLOSE_WAIT

# ---------------------------------------------------------------------------------------------
# The attacks: each gets the port, the service's pid and its temp dir, and returns a note.

def solo_una(ruta, hacer):
    # One request, REPETICIONES times from new addresses; the peak is that of the worst one.
    def ataque(puerto, pid, tmp, figuras):
        cuerpo = hacer()
        assert len(cuerpo) <= L
        codigos, picos = [], []
        for _ in range(REPS):
            reiniciar_pico(pid)
            a = estado(pid)
            codigos.append(post(puerto, ruta, cuerpo))
            picos.append(estado(pid)["VmHWM"] - a["VmRSS"])
        figuras["pico"] = max(picos)
        figuras["por_peticion"] = True
        return f"{len(cuerpo)} bytes, status {','.join(sorted(set(codigos)))}"
    return ataque

def conexiones(n, direcciones, red, segundos):
    # n connections that send nothing, spread evenly over `direcciones` addresses, held until the
    # service has closed them all or for `segundos`.
    def ataque(puerto, pid, tmp, figuras):
        socks = []
        desde = ["127.%d.%d.%d" % (red, i // 250, 1 + i % 250) for i in range(direcciones)]
        t0 = time.monotonic()
        for i in range(n):
            s = socket.socket(); s.bind((desde[i % direcciones], 0)); s.setblocking(False)
            try: s.connect(("127.0.0.1", puerto))
            except BlockingIOError: pass
            socks.append(s)
        abiertas = time.monotonic() - t0
        time.sleep(2)
        vivas = sum(1 for s in socks if estado_tcp(s) == 1)
        figuras["fases"] = [("first 2 s", t0, time.monotonic())]
        vivas_fin, fin = vivas, None
        while time.monotonic() - t0 < segundos:
            vivas_fin = sum(1 for s in socks if estado_tcp(s) == 1)
            if vivas_fin == 0:
                fin = time.monotonic() - t0
                break
            time.sleep(0.5)
        figuras["fases"].append(("while held", t0 + 2, time.monotonic()))
        for s in socks: s.close()
        cerradas = f"the service closed the rest {fin:.1f} s after they opened" if fin else f"{vivas_fin} still open after {segundos} s"
        return f"{n} opened in {abiertas:.2f} s from {direcciones} address(es): {vivas} still open after 2 s; {cerradas}"
    return ataque

def h2_ventana_cero(puerto, pid, tmp, figuras):
    return ayudante("h2-ventana-cero", "--puerto", puerto, "--origen", "127.40.0.1", "--pedidas", 100, "--limite", 120)

def h2_subidas(conexiones, streams, bytes_):
    def ataque(puerto, pid, tmp, figuras):
        desde = ",".join("127.41.%d.%d" % (i // 250, 1 + i % 250) for i in range(conexiones))
        return ayudante("h2-subidas", "--puerto", puerto, "--origenes", desde, "--streams", streams, "--bytes", bytes_,
                        "--limite", 60)
    return ataque

def http_extensiones(puerto, pid, tmp, figuras):
    # 20 connections (the limiter's burst) each send a chunk-size line whose extension never ends,
    # up to 1 MiB each or until the service closes it.
    resultados = []
    def una(i):
        s = socket.socket(); s.bind(("127.42.0.%d" % (1 + i), 0)); s.settimeout(10)
        s.connect(("127.0.0.1", puerto))
        s.sendall(b"POST /malla/pulso HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1;e=")
        enviado, trozo, t0 = 0, b"a" * 4096, time.monotonic()
        try:
            while enviado < (1 << 20):
                enviado += s.send(trozo)
        except OSError:
            pass
        try:
            r = s.recv(4096)
        except OSError:
            r = b""
        resultados.append((enviado, r.split(b"\r\n", 1)[0].decode(errors="replace"), time.monotonic() - t0))
        s.close()
    hilos = [threading.Thread(target=una, args=(i,)) for i in range(20)]
    for h in hilos: h.start()
    for h in hilos: h.join(30)
    enviados = sorted(r[0] for r in resultados)
    return f"20 connections: replies {sorted(set(r[1] for r in resultados))}, each wrote {enviados[0]}–{enviados[-1]} bytes (the refused rest is drained)"

def http_gzip(puerto, pid, tmp, figuras):
    # A Transfer-Encoding ending in gzip, with a second request hidden in the body: 400 and a
    # close, never a second reply. Sent 20 times (the limiter's burst), from one address.
    respuestas = []
    for i in range(20):
        s = socket.socket(); s.bind(("127.43.0.1", 0)); s.settimeout(5)
        s.connect(("127.0.0.1", puerto))
        oculto = b"GET /peers HTTP/1.1\r\nHost: x\r\n\r\n"
        s.sendall(b"POST /malla/pulso HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip\r\n\r\n" + oculto)
        try:
            r = hostil_comun.leer_hasta_cierre(s)
        except OSError:
            r = b""
        s.close()
        respuestas.append((r.split(b"\r\n", 1)[0].decode(), r.count(b"HTTP/1.1 ")))
    return f"replies {sorted(set(x[0] for x in respuestas))}, replies per connection {sorted(set(x[1] for x in respuestas))}"

def ws_mudos(puerto, pid, tmp, figuras):
    # 50 WebSocket clients that never read (64 KiB receive buffers) while the block feed runs at
    # 1,000 messages of 2 KiB per second: when does the service drop them (its side of
    # each connection leaves ESTABLISHED).
    pub = figuras["publicador"]
    socks = []
    for i in range(50):
        s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.bind(("127.44.0.%d" % (1 + i), 0)); s.settimeout(5)
        s.connect(("127.0.0.1", puerto))
        s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        cabeza = b""
        while b"\r\n\r\n" not in cabeza: cabeza += s.recv(1)  # the 101, then nothing more is read
        assert cabeza.startswith(b"HTTP/1.1 101"), cabeza
        socks.append(s)
    t0 = time.monotonic()
    cuando = {}
    while len(cuando) < 50 and time.monotonic() - t0 < 50:
        vistos = del_servicio(puerto, 44)
        for i, s in enumerate(socks):
            ip, pt = s.getsockname()
            if i not in cuando and vistos.get(f"{ip}:{pt}", 0) != 1: cuando[i] = time.monotonic() - t0
        time.sleep(0.25)
    for s in socks: s.close()
    pub.wait(60)
    publicado = pub.stdout.read().strip().splitlines()[-1]
    t = sorted(cuando.values())
    if not t: return f"none of 50 dropped within 50 s ({publicado})"
    return f"{len(t)} of 50 dropped, {t[0]:.1f}–{t[-1]:.1f} s after they stopped reading ({publicado})"

def sostenido(ruta, plantilla):
    # One address within the limiter's budget: 20 requests at once (the burst), then 5 per second,
    # for SEGUNDOS_SOSTENIDO seconds, each the body with its KKKK made new; stops early past 4 GiB
    # of growth.
    def ataque(puerto, pid, tmp, figuras):
        cuerpo = plantilla()
        hacer = lambda k: cuerpo.replace(b"KKKK", b"%04x" % (k % 65536))
        a0 = estado(pid)
        t0, i, parado, resultados, cerrojo = time.monotonic(), 0, "", [], threading.Lock()
        def una(c):
            r = post(puerto, ruta, c, desde="127.45.0.1")
            with cerrojo: resultados.append(r)
        hilos = [threading.Thread(target=una, args=(hacer(k),)) for k in range(20)]
        for h in hilos: h.start()
        for h in hilos: h.join(120)
        t1 = time.monotonic()
        figuras["fases"] = [("burst of 20", t0, t1)]
        # Then on schedule whatever the replies do (the limiter refuses what goes over its pace).
        hilos = []
        while time.monotonic() - t0 < SOSTENIDO:
            espera = t1 + i / 5 - time.monotonic()
            if espera > 0: time.sleep(espera)
            h = threading.Thread(target=una, args=(hacer(20 + i),)); h.start(); hilos.append(h)
            i += 1
            if estado(pid)["VmRSS"] - a0["VmRSS"] > 4 << 20:
                parado = f"; stopped at {time.monotonic() - t0:.0f} s past 4 GiB"
                break
        for h in hilos: h.join(120)
        dt = time.monotonic() - t0
        figuras["fases"].append(("5 per second", t1, time.monotonic()))
        e = estado(pid)
        codigos = {}
        for c in resultados: codigos[c] = codigos.get(c, 0) + 1
        return (f"{len(cuerpo)} bytes each, {len(resultados)} requests in {dt:.0f} s, status {codigos}: RSS +{(e['VmRSS'] - a0['VmRSS']) / 1024 / dt * 60:.0f} MiB/min, "
                f"CPU {(e['cpu'] - a0['cpu']) / 1000 / dt * 60:.1f} s/min{parado}")
    return ataque

def reposo(puerto, pid, tmp, figuras):
    time.sleep(10)
    return "no attack: 10 s of GET /peers alone"

NODO = b"n" * 20000
ATAQUES = {
  "reposo": (reposo, "baseline"),
  "malla_144k": (solo_una("/malla/pulso", lambda: b'{"nodo":"' + NODO + b'","ips":[' + b",".join(b'"%d"' % i for i in range(15000)) + b"]}"),
                 "POST /malla/pulso: 20,000-char node name, 15,000 addresses"),
  "malla_2mib": (solo_una("/malla/pulso", lambda: lista(b'{"nodo":"' + NODO + b'","ips":[', lambda i: b'"%x"' % i, b"]}")),
                 "POST /malla/pulso: 20,000-char node name, distinct addresses to 2 MiB"),
  "fed_nodo_largo": (solo_una("/federacion/amenazas", lambda: rellenar(b'{"nodo":"' + b"n" * (1 << 20) + b'","amenazas":[', b'["1","x",1,[],[],1,"x",[],0,0]', b"]}")),
                     "POST /federacion/amenazas: 1 MiB node name over the smallest records (2 MiB)"),
  "fed_nombres_largos": (solo_una("/federacion/amenazas", lambda: lista(b'{"nodo":"' + NODO + b'","amenazas":[', lambda i: b'["%x","x",1,[],[],1,"x",[],0,0]' % i, b"]}")),
                         "POST /federacion/amenazas: 20,000-char node name, records of new addresses (2 MiB)"),
  "fed_puertos_2x60k": (solo_una("/federacion/amenazas", lambda: b'{"nodo":"n","amenazas":[' + b",".join(b'["a","x",1,' + puertos(s, 60000) + b',[],1,"x",[],0,0]' for s in range(2)) + b"]}"),
                        "POST /federacion/amenazas: two records of one address, 60,000 ports each"),
  "fed_puertos_2mib": (solo_una("/federacion/amenazas", lambda: b'{"nodo":"n","amenazas":[' + b",".join(b'["a","x",1,' + puertos(s) + b',[],1,"x",[],0,0]' for s in range(5)) + b"]}"),
                       "POST /federacion/amenazas: five records of one address, all 65,536 ports each"),
  "xdp_puertos": (solo_una("/xdp/evento", lambda: lista(b"[", lambda i: b'[0,"a",%d,"",%d,0,0,""]' % ((i * 40503) % 65536, i % 256), b"]")),
                  "POST /xdp/evento: one address to every port and flag byte, scattered, round and round"),
  "conexiones_una": (conexiones(3000, 1, 50, 75), "3,000 idle connections from one address"),
  "conexiones_muchas": (conexiones(3000, 100, 51, 75), "3,000 idle connections from 100 addresses"),
  "conexiones_muchas_1024": (conexiones(3000, 100, 52, 75), "the same, hard open-file limit 1,024 too"),
  "h2_ventana_cero": (h2_ventana_cero, "h2c: zero window, 100 GET /peers, a ping a second"),
  "h2_subidas_lentas": (h2_subidas(10, 20, 1000000), "h2c: 10 addresses × 20 uploads of 1 MB never ended"),
  "h2_muchas_abiertas": (h2_subidas(50, 20, 1), "h2c: 50 addresses × 20 uploads of 1 byte never ended"),
  "http_extensiones": (http_extensiones, "HTTP/1.1: chunk-size line with an endless extension"),
  "http_gzip": (http_gzip, "HTTP/1.1: Transfer-Encoding gzip, a request hidden in the body"),
  "ws_mudos": (ws_mudos, "/ws: 50 clients that never read, block feed 1,000/s of 2 KiB"),
  "sostenido_malla": (sostenido("/malla/pulso", lambda: lista(b'{"nodo":"a","ips":[', lambda i: b'"KKKK.%x"' % i, b"]}")),
                      "one address at the limiter's pace: 2 MiB pulses of new addresses"),
  "sostenido_fed": (sostenido("/federacion/amenazas", lambda: lista(b'{"nodo":"n","amenazas":[', lambda i: b'["KKKK.%x","x",1,[],[],1,"x",[],0,0]' % i, b"]}")),
                    "one address at the limiter's pace: 2 MiB federation batches of new addresses"),
  "sostenido_htlc": (sostenido("/htlc/registrar", lambda: lista(b'{"hash":"hKKKK",', lambda i: b'"%x":0' % i, b"}")),
                     "one address at the limiter's pace: 2 MiB HTLC records of 220,000 members"),
}

sonda_ms = [None]  # service CPU per /peers request of the /peers client, once "reposo" has run

def medir(nombre):
    ataque, que = ATAQUES[nombre]
    tmp = tempfile.mkdtemp()
    figuras, publicador = {}, None
    zmq = None
    if nombre == "ws_mudos":
        s = socket.socket(); s.bind(("127.0.0.1", 0)); pz = s.getsockname()[1]; s.close()
        zmq = "tcp://127.0.0.1:%d" % pz
        publicador = subprocess.Popen([AYUDANTE, "publicar", "--zmq", zmq, "--tasa", "1000", "--segundos", "55", "--bytes", "2048"],
                                      stdout=subprocess.PIPE, text=True)
        publicador.stdout.readline()  # bound
        figuras["publicador"] = publicador
    carga = open("/proc/loadavg").read().split()[0]
    p, puerto = arrancar(tmp, duro=1024 if nombre.endswith("_1024") else None, zmq=zmq)
    try:
        time.sleep(0.3)
        get_peers(puerto)
        post(puerto, "/malla/pulso", b"{}", desde="127.98.0.1")
        time.sleep(0.2)
        reiniciar_pico(p.pid)
        a = estado(p.pid)
        sonda = Sonda(puerto, tmp)
        time.sleep(0.5)
        t0 = time.monotonic()
        nota = ataque(puerto, p.pid, tmp, figuras)
        dt = time.monotonic() - t0
        time.sleep(1)
        b = estado(p.pid)
        lat = sonda.parar()
        vivo = p.poll() is None
        pico = figuras.get("pico", b["VmHWM"] - a["VmRSS"])
        cpu = b["cpu"] - a["cpu"]
        if nombre == "reposo": sonda_ms[0] = cpu / max(1, lat["n"])
        elif sonda_ms[0] is not None: cpu -= sonda_ms[0] * (lat["n"] - lat["fallos"])  # the /peers client's own share
        cpu /= REPS if figuras.get("por_peticion") else 1
        ok = lat["p99"] < 20 and lat["max"] < 100 and lat["fallos"] == 0
        linea = f"{nombre:22s} {pico / 1024:9.1f} {cpu:10.0f} {dt:7.1f} {lat['n']:6d} {lat['fallos']:6d} {lat['p50']:7.2f} {lat['p99']:7.2f} {lat['max']:8.1f} {lat['lentas']:5d}  {'yes' if ok else 'NO':3s}  {que}: {nota}{'' if vivo else ' [SERVICE DIED]'} [load {carga}]"
        print(linea, flush=True)
        for fase, desde, hasta in figuras.get("fases", []):
            f = cifras([x for x in sonda.medidas if desde <= x[2] < hasta])
            print(f"{'':22s} {'':9s} {'':10s} {hasta - desde:7.1f} {f['n']:6d} {f['fallos']:6d} {f['p50']:7.2f} {f['p99']:7.2f} {f['max']:8.1f} {f['lentas']:5d}       /peers sent during: {fase}", flush=True)
    finally:
        p.kill(); p.wait()
        if publicador and publicador.poll() is None: publicador.kill(); publicador.wait()
        shutil.rmtree(tmp, ignore_errors=True)

nombres = sys.argv[7:] or list(ATAQUES)
for n in nombres:
    if n not in ATAQUES: raise SystemExit(f"unknown attack {n}; known: {' '.join(ATAQUES)}")
print(f"binary: {BIN}; /peers at {TASA:.0f}/s from 127.99.0.1; single-request attacks sent {REPS} times (peak: the worst one; CPU: per request)")
print(f"load: {open('/proc/loadavg').read().strip()}  at {time.strftime('%H:%M:%S', time.gmtime())} UTC")
print(f"{'attack':22s} {'peak MiB':>9s} {'CPU ms':>10s} {'secs':>7s} {'/peers':>6s} {'failed':>6s} {'p50 ms':>7s} {'p99 ms':>7s} {'max ms':>8s} {'>100':>5s}  met  what: outcome")
for n in nombres:
    medir(n)
print(f"load: {open('/proc/loadavg').read().strip()}  at {time.strftime('%H:%M:%S', time.gmtime())} UTC")
PY
