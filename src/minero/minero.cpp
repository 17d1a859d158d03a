#include "minero/minero.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "marco/hash.hpp"

namespace minero {
namespace {

void poner_le(std::uint8_t* d, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) d[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t palabra_be(const Bytes32& b, int i) {
  std::uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v = (v << 8) | b[8 * i + k];
  return v;
}

// Lane j of a digest read as big-endian is its byte-swapped little-endian lane.
bool pasa_palabras(const keccak::Salida& s, std::size_t k, const std::array<std::uint64_t, 4>& objetivo) {
  for (int j = 0; j < 4; ++j) {
    const std::uint64_t h = __builtin_bswap64(s.h[j][k]);
    if (h != objetivo[j]) return h < objetivo[j];
  }
  return true;
}

// Best effort: a thread that cannot lower itself still searches. The idle policy runs only
// when no normal thread wants the core, and a waking request thread preempts it at once;
// nice 19 is the fallback where that policy is refused.
void bajar_prioridad() {
  sched_param p{};
  p.sched_priority = 0;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);  // per thread on Linux
  (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &p);
}

// Small stacks: the walk needs a few KiB, and small stacks stay in the C library's stack
// cache, so a search maps no memory for its threads after the first one.
constexpr std::size_t kPila = 256 * 1024;

// How long a thread keeps its turn on the CPU before queueing again (it changes hands only
// where the clock is read). Each handover costs a wake-up; at this length that is negligible,
// and 64 threads on two cores still all get a turn within two seconds.
constexpr std::chrono::milliseconds kTurno{50};

struct Hilo {
  Trabajo w;  // each thread's own copy
  Compartido* c = nullptr;
  std::atomic<bool>* fallo = nullptr;
  unsigned t = 0;
  bool baja = true;
  pthread_t id{};
};

void* cuerpo(void* arg) {
  auto& h = *static_cast<Hilo*>(arg);
  try {
    if (h.baja) bajar_prioridad();
    recorrer(h.w, *h.c, h.t);
  } catch (...) {
    h.fallo->store(true);
    h.c->parar.store(true);
  }
  return nullptr;
}

}  // namespace

Bytes32 campo_hash(std::string_view hex) {
  Bytes32 campo{};
  if (auto bytes = marco::desde_hex(hex)) {
    std::reverse(bytes->begin(), bytes->end());
    std::copy_n(bytes->begin(), std::min<std::size_t>(bytes->size(), campo.size()), campo.begin());
  }
  return campo;
}

std::array<std::uint8_t, 80> serializar(const Cabecera& c, std::uint32_t nonce) {
  std::array<std::uint8_t, 80> h{};
  poner_le(h.data(), static_cast<std::uint32_t>(c.version), 4);
  const Bytes32 previo = campo_hash(c.hash_previo);
  const Bytes32 merkle = campo_hash(c.merkle_root);
  std::copy(previo.begin(), previo.end(), h.begin() + 4);
  std::copy(merkle.begin(), merkle.end(), h.begin() + 36);
  poner_le(h.data() + 68, c.tiempo, 4);
  poner_le(h.data() + 72, c.bits, 4);
  poner_le(h.data() + 76, nonce, 4);
  return h;
}

std::array<std::uint8_t, 16> compromiso(std::int32_t karma_score, std::uint64_t nuvel_quemado, std::uint32_t edad_bloques) {
  std::array<std::uint8_t, 16> c{};
  poner_le(c.data(), static_cast<std::uint32_t>(karma_score), 4);
  poner_le(c.data() + 4, nuvel_quemado, 8);
  poner_le(c.data() + 12, edad_bloques, 4);
  return c;
}

Bytes32 objetivo_desde_bits(std::uint32_t bits) {
  Bytes32 t{};
  const std::uint32_t e = bits >> 24;
  const std::uint32_t m = bits & 0x7FFFFF;
  if (e <= 3) {
    const std::uint32_t v = m >> (8 * (3 - e));
    t[29] = static_cast<std::uint8_t>(v >> 16);
    t[30] = static_cast<std::uint8_t>(v >> 8);
    t[31] = static_cast<std::uint8_t>(v);
  } else if (e <= 32) {
    t[32 - e] = static_cast<std::uint8_t>(m >> 16);
    t[33 - e] = static_cast<std::uint8_t>(m >> 8);
    t[34 - e] = static_cast<std::uint8_t>(m);
  }
  return t;
}

Bytes32 objetivo_efectivo(const Bytes32& objetivo, std::int32_t karma_score) {
  Bytes32 t{};
  if (karma_score < 0) {
    std::uint8_t arrastre = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      t[i] = static_cast<std::uint8_t>((objetivo[i] >> 1) | arrastre);
      arrastre = static_cast<std::uint8_t>(objetivo[i] << 7);
    }
    return t;
  }
  const std::uint64_t f = 10'000 + static_cast<std::uint64_t>(std::min(karma_score, 10'000)) / 2;
  std::uint64_t c = 0;
  for (std::size_t i = t.size(); i-- > 0;) {
    const std::uint64_t v = objetivo[i] * f / 10'000 + c;
    t[i] = static_cast<std::uint8_t>(v & 0xFF);
    c = v >> 8;
  }
  return t;
}

bool pasa(const Bytes32& h, const Bytes32& objetivo) {
  return !std::lexicographical_compare(objetivo.begin(), objetivo.end(), h.begin(), h.end());
}

Trabajo preparar(const Cabecera& cabecera, const Bytes32& objetivo, std::span<const std::uint8_t, 16> comp,
                 unsigned hilos, std::uint32_t limite_s, std::chrono::steady_clock::time_point inicio,
                 keccak::Isa isa) {
  Trabajo w;
  const auto bytes = serializar(cabecera, 0);
  w.plantilla = keccak::plantilla(bytes, comp);
  for (int j = 0; j < 4; ++j) w.objetivo[j] = palabra_be(objetivo, j);
  w.hilos = std::max(hilos, 1u);
  w.limite_s = limite_s;
  w.inicio = inicio;
  w.lote = keccak::funcion(keccak::disponible(isa) ? isa : keccak::Isa::escalar);
  return w;
}

void recorrer(const Trabajo& w, Compartido& c, unsigned t) {
  std::uint64_t n = 0;  // candidates failed since the last look at the clock
  std::uint64_t i = t;
  std::uint32_t nonces[keccak::kLote];
  keccak::Salida s;
  std::optional<TurnoCpu> turno;
  std::chrono::steady_clock::time_point desde;  // when this thread's turn began
  for (;;) {
    // kPeriodoReloj is a multiple of the batch size, so this lands exactly where a walk of
    // one candidate at a time looks.
    if (n % kPeriodoReloj == 0) {
      auto ahora = std::chrono::steady_clock::now();
      if (w.turnos_cpu && (!turno || ahora - desde >= kTurno)) {  // back of the queue
        turno.reset();
        turno.emplace(w.turnos_cpu);
        ahora = desde = std::chrono::steady_clock::now();
      }
      if (std::chrono::duration_cast<std::chrono::seconds>(ahora - w.inicio).count() >= w.limite_s) break;
      c.contador.fetch_add(n, std::memory_order_relaxed);
      n = 0;
    }
    if (i >= kIndices) break;
    std::size_t m = 0;  // candidates of this batch inside the nonce space
    for (std::uint64_t j = i; m < keccak::kLote; ++m, j += w.hilos) {
      if (j >= kIndices) break;
      nonces[m] = static_cast<std::uint32_t>(j * kMultiploNonce);
    }
    for (std::size_t k = m; k < keccak::kLote; ++k) nonces[k] = nonces[0];
    w.lote(w.plantilla, nonces, s);
    for (std::size_t k = 0; k < m; ++k) {
      if (!pasa_palabras(s, k, w.objetivo)) continue;
      {
        std::lock_guard g(c.m);
        c.resultado.emplace(nonces[k], keccak::digest(s, k));
      }
      c.parar.store(true, std::memory_order_relaxed);
      c.contador.fetch_add(n + k, std::memory_order_relaxed);
      return;
    }
    n += m;
    i += m * w.hilos;
    if (c.parar.load(std::memory_order_relaxed)) break;
  }
  c.contador.fetch_add(n, std::memory_order_relaxed);
}

std::optional<Hallazgo> minar(const Cabecera& cabecera, std::int32_t karma_score, std::uint64_t nuvel_quemado,
                              std::uint32_t edad_bloques, unsigned hilos, std::uint32_t limite_s,
                              const Opciones& opciones) {
  const auto inicio = std::chrono::steady_clock::now();
  const Bytes32 objetivo = objetivo_efectivo(objetivo_desde_bits(cabecera.bits), karma_score);
  const auto comp = compromiso(karma_score, nuvel_quemado, edad_bloques);
  Trabajo w = preparar(cabecera, objetivo, comp, std::clamp(hilos, 1u, 64u), limite_s, inicio, opciones.isa);
  std::optional<TurnosCpu> turnos_cpu;  // outlives the threads
  if (opciones.simultaneos > 0 && opciones.simultaneos < w.hilos) {
    turnos_cpu.emplace(opciones.simultaneos);
    w.turnos_cpu = &*turnos_cpu;
  }

  Compartido c;
  std::atomic<bool> fallo{false};
  {
    std::vector<Hilo> hebras;
    try {
      hebras.resize(w.hilos);  // never moved once a thread holds its address
    } catch (const std::exception&) {
      return std::nullopt;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kPila);
    unsigned lanzados = 0;
    for (; lanzados < w.hilos; ++lanzados) {
      Hilo& h = hebras[lanzados];
      h.w = w;
      h.c = &c;
      h.fallo = &fallo;
      h.t = lanzados;
      h.baja = opciones.prioridad_baja;
      if (pthread_create(&h.id, &attr, &cuerpo, &h) != 0) {  // the whole call ends without a result
        fallo.store(true);
        c.parar.store(true);
        break;
      }
    }
    pthread_attr_destroy(&attr);
    for (unsigned i = 0; i < lanzados; ++i) pthread_join(hebras[i].id, nullptr);
  }
  if (fallo.load()) return std::nullopt;

  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  std::optional<std::pair<std::uint32_t, Bytes32>> r;
  {
    std::lock_guard g(c.m);
    r = std::exchange(c.resultado, std::nullopt);
  }
  if (!r) return std::nullopt;
  Hallazgo h;
  h.nonce = r->first;
  Bytes32 invertido = r->second;
  std::reverse(invertido.begin(), invertido.end());
  h.hash = marco::hex(invertido);
  h.intentos = c.contador.load();
  h.segundos = segundos;
  h.hashes_por_s = segundos > 0 ? static_cast<double>(h.intentos) / segundos : 0.0;
  return h;
}

}  // namespace minero
