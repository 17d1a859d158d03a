"""What the hostile-input scripts (bench/hostil.sh, bench/amenazas_hostil.sh) share: hostile bodies
of at most the body limit, a fresh service on a free port, its figures from /proc, and a POST
from a 127.x.y.z address of its own. The scripts run with this folder on PYTHONPATH."""
import os, random, re, socket, subprocess, time

L = 2097152  # the body limit


def rellenar(antes, unidad, despues):
    """`unidad` repeated, comma-separated, between `antes` and `despues`, up to the body limit."""
    n = (L - len(antes) - len(despues) + 1) // (len(unidad) + 1)
    return antes + b",".join([unidad] * n) + despues


def lista(antes, elemento, despues, limite=L):
    """elemento(0), elemento(1), ... comma-separated between `antes` and `despues`, up to `limite` bytes."""
    partes, total, i = [], len(antes) + len(despues), 0
    while True:
        e = elemento(i)
        if total + len(e) + 1 > limite: break
        partes.append(e); total += len(e) + 1; i += 1
    return antes + b",".join(partes) + despues


def puertos(semilla, n=65536):
    """The ports 0..n-1 as a JSON array, in an order drawn from `semilla`."""
    p = list(range(n)); random.Random(semilla).shuffle(p)
    return b"[" + b",".join(b"%d" % x for x in p) + b"]"


def arrancar(binario, tmp, prefijo=(), zmq=None):
    """The service on a free port with every outside service pointed at a closed port and its store
    files in `tmp`, started through `prefijo` (taskset, prlimit...); gives the process and its port."""
    env = {"PATH": "/usr/bin:/bin", "PUERTO": "0", "TALVEK_HMAC_SECRET": "bench", "NODO_RPC": "http://127.0.0.1:9",
           "ZK_URL": "http://127.0.0.1:9", "MODELO_URL": "http://127.0.0.1:9", "NUVEL_URL": "http://127.0.0.1:9",
           "ZMQ_BLOQUES": zmq or "tcp://127.0.0.1:9", "ZMQ_TX": "tcp://127.0.0.1:9", "RUTA_FEDERACION": tmp + "/f.json",
           "RUTA_MEMORIA_MIREL": tmp + "/m.json", "RUTA_SHA256SUMS": tmp + "/S"}
    salida = open(tmp + "/salida", "w")
    p = subprocess.Popen(list(prefijo) + [binario], env=env, stdout=salida, stderr=subprocess.STDOUT)
    for _ in range(100):
        m = re.search(r"^\[unificado\] :(\d+)", open(tmp + "/salida").read(), re.M)
        if m: return p, int(m.group(1))
        time.sleep(0.1)
    p.kill(); p.wait()
    raise SystemExit("the service did not start")


def estado(pid):
    """Resident size and its peak (KiB), and the CPU time of all the process's threads (ms)."""
    d = {}
    for l in open(f"/proc/{pid}/status"):
        k, v = l.split(":", 1)
        if k in ("VmRSS", "VmHWM"): d[k] = int(v.split()[0])
    ns = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try: ns += int(open(f"/proc/{pid}/task/{t}/schedstat").read().split()[0])
        except OSError: pass  # a thread that ended meanwhile
    d["cpu"] = ns / 1e6
    return d


def reiniciar_pico(pid):
    """Resets the peak resident size to the current one."""
    open(f"/proc/{pid}/clear_refs", "w").write("5")


_origen = [0]


def origen_nuevo(red=3):
    """A 127.<red>.x.y address not given before (the limiter counts per address)."""
    _origen[0] += 1
    return "127.%d.%d.%d" % (red, _origen[0] // 250 % 250, 1 + _origen[0] % 250)


def leer_hasta_cierre(s):
    """What the service sends on `s` until it closes the connection; the socket's timeout raises."""
    r = b""
    while True:
        c = s.recv(65536)
        if not c: return r
        r += c


def post(puerto, ruta, cuerpo, desde=None, limite=120):
    """POST of a JSON body on a connection of its own; the reply's status, "closed" when the service
    closed without one, None when none came within `limite` seconds."""
    s = socket.socket(); s.bind((desde or origen_nuevo(), 0)); s.settimeout(limite)
    s.connect(("127.0.0.1", puerto))
    s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (ruta.encode(), len(cuerpo)) + cuerpo)
    try:
        r = leer_hasta_cierre(s)
    except socket.timeout:
        return None
    finally:
        s.close()
    return r.split(b"\r\n", 1)[0].split(b" ")[1].decode() if r else "closed"
