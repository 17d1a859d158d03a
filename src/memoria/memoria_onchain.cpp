/*
 * Serves the sealed decision memory: records are loaded once from the file through
 * marco::cargar_almacen and leer_memoria and kept in a Memoria under one async lock, while the
 * chain height sits under a second lock. bucle_altura refreshes that height from the node's RPC,
 * and bucle_guardado writes the whole list back through almacen on the blocking pool. Every reader
 * takes the height first and releases it before taking the decisions lock, so the two locks are
 * never held together. Records split at corte(height) into released and recent, which feed the two
 * GET views and the seal summary, all built as ordered_json so insertion order is the reply order.
 */
#include "memoria/memoria_onchain.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "marco/hash.hpp"
#include "marco/pool.hpp"
#include "marco/rpc.hpp"
#include "memoria/formato_memoria.hpp"

namespace memoria_onchain {

using marco::Respuesta;
using marco::Tarea;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Time between height queries; a query that fails simply waits for the next pass.
constexpr auto kPeriodoAltura = 120s;

// The console lines of this store.
const marco::AvisosAlmacen kAvisos{
    [](const std::string& ruta, const std::string&) {
      // Printed when an unreadable file was moved aside; the second argument is not used.
      return "[memoria] " + ruta + " no se puede leer como memoria sellada: apartado en " + ruta + ".ilegible";
    },
    [](const std::string& ruta, const std::string&) {
      // Printed when the move failed; the store then keeps refusing to write over the file.
      return "[memoria] " + ruta + " no se puede leer como memoria sellada y no se pudo apartar: no se escribira encima";
    },
};
// One refusal reason, used both when parsing fails in cargar and when the store is built with
// guardable false.
constexpr const char* kNoEsMemoria = "no es una memoria sellada";

// An absent optional still yields the member, as JSON null, so every record lists all eight keys.
ojson texto_o_null(const std::optional<std::string>& t) { return t ? ojson(*t) : ojson(nullptr); }

// A record as both views list it: this member order is part of the reply, not key order
// ("herramienta" before "hash"), so it is not the declared one nor the byte order.
ojson registro(const DecisionSellada& r) {
  return ojson{
      {"altura", r.altura},
      {"ejecutada", r.ejecutada},
      {"herramienta", texto_o_null(r.herramienta)},
      {"hash", r.hash},
      {"momento", r.momento},
      {"observacion", r.observacion},
      {"razon", r.razon},
      {"txid", texto_o_null(r.txid)},
  };
}

// The counts cover every matching record; only historial is limited to the window.
struct Seleccion {
  std::uint64_t cuenta = 0;
  std::uint64_t con_herramienta = 0;
  ojson historial = ojson::array();  // the last kVentanaHistorial selected, last first
};

// Released records (`liberadas`) or recent ones, for a cut height.
Seleccion seleccionar(const Memoria& m, std::uint64_t c, bool liberadas) {
  Seleccion s;
  std::vector<std::size_t> ultimas;  // indices of the window, last first
  ultimas.reserve(kVentanaHistorial);
  // Walks from the last index down, so the first kVentanaHistorial matches are the newest in file
  // order, while counting goes on over every match: 120 released records give cuenta 120 and a
  // historial of the last 50, newest first.
  for (std::size_t i = m.alturas.size(); i-- > 0;) {
    // Height 5000 gives c = 4000: a record at 4000 is released and one at 4001 is recent, and
    // liberadas chooses which side is kept.
    if ((m.alturas[i] <= c) != liberadas) continue;
    ++s.cuenta;
    s.con_herramienta += m.con_herramienta[i];
    if (ultimas.size() < kVentanaHistorial) ultimas.push_back(i);
  }
  // Only the window's records are turned into JSON; the scan above reads the packed arrays alone.
  for (std::size_t i : ultimas) s.historial.push_back(registro(m.lista[i]));
  return s;
}

}  // namespace

std::optional<std::string> raiz_sellada(const Decisiones& d) {
  marco::Sha256 h;
  h.anadir(kEtiquetaRaiz);
  for (const DecisionSellada& r : d) h.anadir(r.hash);
  auto digest = h.terminar();
  // A failed digest passes through as nothing, and the report then shows a null root.
  if (!digest) return std::nullopt;
  return marco::hex(*digest);
}

ResumenSellado resumir(const Memoria& m, std::uint64_t altura) {
  ResumenSellado r;
  r.altura = altura;
  const std::uint64_t c = corte(altura);
  for (std::uint64_t a : m.alturas) r.liberadas += a <= c;
  // protegidas is the remainder, and the root covers every record, released or not.
  r.protegidas = m.alturas.size() - r.liberadas;
  r.raiz = raiz_sellada(m.lista);
  return r;
}

// Both views list their members in ascending key order, as generic objects do.
ojson vista_publica(const Memoria& m, std::uint64_t altura) {
  // Below height 1000, c is 0, so only records at altura 0 count as released.
  const std::uint64_t c = corte(altura);
  Seleccion s = seleccionar(m, c, /*liberadas=*/true);
  return ojson{
      {"altura_cadena", altura},
      {"con_accion_propuesta", s.con_herramienta},
      {"decisiones", s.cuenta},
      {"gratis", true},
      {"historial", std::move(s.historial)},
      {"liberadas_hasta_altura", c},
      {"por_que",
       "el historial se audita gratis. Lo reciente se retiene para no exponer a la operadora en tiempo real: "
       "quien sabe donde mira Mirel sabe donde golpear"},
      {"producto", "Memoria publica de Mirel"},
      {"retardo_bloques", kRetardoBloques},
      {"verificacion",
       "cada decision lleva su SHA-256; el mismo hash esta escrito en un OP_RETURN de la cadena, asi que el texto "
       "no se puede reescribir despues"},
  };
}

ojson vista_reciente(const Memoria& m, std::uint64_t altura) {
  Seleccion s = seleccionar(m, corte(altura), /*liberadas=*/false);
  return ojson{
      {"altura_cadena", altura},
      {"auditable", "el historial completo y gratuito esta en /mirel/memoria"},
      {"decisiones", s.cuenta},
      {"historial", std::move(s.historial)},
      {"nota", "estas decisiones pasan a la memoria publica gratuita al superar los 1000 bloques"},
      {"producto", "Decisiones recientes de Mirel"},
      {"ventana", "ultimos 1000 bloques"},
  };
}

// The packed arrays are filled in the same order as lista, so index i means the same record in all
// three.
Memoria::Memoria(Decisiones d) : lista(std::move(d)) {
  alturas.reserve(lista.size());
  con_herramienta.reserve(lista.size());
  for (const auto& r : lista) {
    alturas.push_back(r.altura);
    con_herramienta.push_back(r.herramienta ? 1 : 0);
  }
}

// Until the first node answer the height is 0, so every record above altura 0 is recent.
MemoriaOnChain::MemoriaOnChain(std::string r, Decisiones d, bool g)
    : almacen(std::move(r), kAvisos, g ? std::nullopt : std::optional<std::string>(kNoEsMemoria)),
      decisiones(std::move(d)),
      altura(std::uint64_t{0}) {}

std::shared_ptr<MemoriaOnChain> MemoriaOnChain::nueva(std::string ruta) {
  Carga c = cargar(ruta);
  return std::make_shared<MemoriaOnChain>(std::move(ruta), std::move(c.decisiones), c.guardable);
}

Tarea<void> bucle_guardado(std::shared_ptr<MemoriaOnChain> m, std::shared_ptr<marco::Reloj> reloj) {
  // The lambda holds the shared_ptr, keeping the memory alive for as long as the loop runs.
  return marco::bucle_guardado([m] { return m->guardar(); }, std::move(reloj));
}

Tarea<void> bucle_altura(std::shared_ptr<MemoriaOnChain> m, std::string url_rpc, std::shared_ptr<marco::Reloj> reloj) {
  for (;;) {
    // The node is queried before the first sleep, so the height is set at start whenever the node
    // answers.
    co_await actualizar_altura(*m, url_rpc);
    co_await reloj->dormir(kPeriodoAltura);
  }
}

Tarea<void> MemoriaOnChain::set_altura(std::uint64_t h) {
  auto a = co_await altura.bloquear();
  *a = h;
}

Tarea<std::uint64_t> MemoriaOnChain::leer_altura() {
  auto a = co_await altura.bloquear();
  co_return *a;
}

Tarea<ResumenSellado> MemoriaOnChain::resumen_sellado() {
  // The height lock is released here, before the decisions lock is taken.
  const std::uint64_t h = co_await leer_altura();
  auto d = co_await decisiones.bloquear();
  co_return resumir(*d, h);
}

Tarea<bool> MemoriaOnChain::guardar() {
  // d stays held until the pool work ends, which keeps the captured reference to the list valid.
  auto d = co_await decisiones.bloquear();
  const Decisiones& lista = d->lista;
  bool escrito = false;
  co_await marco::en_pool([this, &lista, &escrito] {
    try {
      escrito = almacen.guardar(escribir_memoria(lista));
    } catch (const std::exception&) {
      escrito = false;  // out of memory for the text: the next pass tries again
    }
  });
  co_return escrito;
}

Carga cargar(const std::string& ruta) {
  Carga c;
  const auto por_apartar = marco::cargar_almacen(ruta, kAvisos, [&c](std::string_view texto) -> std::optional<std::string> {
    auto d = leer_memoria(texto);
    // On refusal c.decisiones stays empty; the store's return value then says whether the file
    // could be moved aside.
    if (!d) return kNoEsMemoria;
    c.decisiones = std::move(*d);
    return std::nullopt;
  });
  c.guardable = !por_apartar;
  return c;
}

Tarea<void> actualizar_altura(MemoriaOnChain& m, std::string url_rpc) {
  // Without a valid answer the stored height is left as it was.
  if (auto h = co_await marco::rpc::consultar_altura(std::move(url_rpc))) co_await m.set_altura(*h);
}

namespace {

// Both GET routes: the height first, then the view of the decisions under their lock.
Tarea<Respuesta> servir(MemoriaOnChain& m, ojson (*vista)(const Memoria&, std::uint64_t)) {
  const std::uint64_t altura = co_await m.leer_altura();
  ojson r;
  {
    auto d = co_await m.decisiones.bloquear();
    r = vista(*d, altura);
  }
  co_return marco::responder_json(r);
}

}  // namespace

marco::Router router(std::shared_ptr<MemoriaOnChain> m) {
  marco::Router r;
  // Each route copies the shared_ptr, so every request keeps the memory alive.
  r.get("/mirel/memoria", [m](marco::Contexto&) { return servir(*m, vista_publica); });
  r.get("/mirel/memoria/reciente", [m](marco::Contexto&) { return servir(*m, vista_reciente); });
  return r;
}

}  // namespace memoria_onchain
