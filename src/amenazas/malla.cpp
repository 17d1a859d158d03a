#include "amenazas/malla.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "amenazas/sax.hpp"
#include "marco/hash_texto.hpp"
#include "marco/json.hpp"
#include "marco/pool.hpp"
#include "marco/tiempo.hpp"

namespace malla {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;

namespace {

constexpr std::size_t kDetalleMaximo = 10;

// Probe counts come from peers as any u64: sums stop at the largest value instead of wrapping.
std::uint64_t sumar(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

using amenazas::sax::Escalar;

// The body's rules over parse events (see sax.hpp): only the four top-level keys are read, each
// by its last occurrence; nothing else is kept.
class ReglasPulso {
 public:
  explicit ReglasPulso(LecturaPulso& l) : l_(l) { l_.pulso.nodo = kDesconocido; }

  void abrir(bool arreglo) {
    if (prof_ == 0) {
      objeto_ = !arreglo;
    } else if (prof_ == 1 && objeto_) {
      nuevo_valor();
      lista_ = arreglo && clave_ == Clave::ips;
    }
    ++prof_;
  }
  void cerrar() {
    --prof_;
    if (prof_ == 1) lista_ = false;
  }
  void clave(std::string_view k) {
    if (prof_ != 1 || !objeto_) return;
    clave_ = k == "nodo" ? Clave::nodo : k == "ips" ? Clave::ips : k == "sondeos" ? Clave::sondeos
           : k == "barridos" ? Clave::barridos : Clave::otra;
  }
  void valor(const Escalar& e) {
    if (prof_ == 2 && lista_) {
      if (e.tipo == Escalar::Tipo::texto) l_.ips.anadir(e.s);  // other elements are skipped
      return;
    }
    if (prof_ != 1 || !objeto_) return;
    nuevo_valor();
    const bool cuenta = e.tipo == Escalar::Tipo::sin_signo;  // written without a point or exponent
    switch (clave_) {
      case Clave::nodo:
        if (e.tipo == Escalar::Tipo::texto) l_.pulso.nodo = e.s;
        break;
      case Clave::sondeos: l_.pulso.sondeos = cuenta ? e.u : 0; break;
      case Clave::barridos: l_.pulso.barridos = cuenta ? e.u : 0; break;
      default: break;
    }
  }

 private:
  enum class Clave : std::uint8_t { otra, nodo, ips, sondeos, barridos };
  static constexpr std::string_view kDesconocido = "desconocido";

  // A later value of a key replaces the earlier one, whatever it was.
  void nuevo_valor() {
    switch (clave_) {
      case Clave::nodo: l_.pulso.nodo = kDesconocido; break;
      case Clave::ips: l_.ips.clear(); break;
      case Clave::sondeos: l_.pulso.sondeos = 0; break;
      case Clave::barridos: l_.pulso.barridos = 0; break;
      default: break;
    }
  }

  LecturaPulso& l_;
  std::size_t prof_ = 0;
  bool objeto_ = false;  // the body is an object
  bool lista_ = false;   // inside the value of "ips", an array
  Clave clave_ = Clave::otra;
};

struct HashNombre {
  std::size_t operator()(const amenazas::Nombre& n) const noexcept { return n.hash(); }
};

}  // namespace

Direcciones::Direcciones(std::initializer_list<std::string_view> ips) {
  for (auto ip : ips) anadir(ip);
}

Direcciones::Direcciones(const std::vector<std::string>& ips) {
  for (const auto& ip : ips) anadir(ip);
}

void Direcciones::anadir(std::string_view ip) {
  texto_.append(ip);
  finales_.push_back(static_cast<std::uint32_t>(texto_.size()));
}

void Direcciones::reservar(std::size_t bytes) {
  texto_.reserve(bytes);
  finales_.reserve(bytes / 3);  // each address takes at least `"",` in the body
}

void Direcciones::clear() {
  texto_.clear();
  finales_.clear();
}

bool operator==(const Direcciones& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

void anotar_origenes(Origenes& o, const amenazas::Nombre& nodo, const Direcciones& ips) {
  // In blocks: the slots of a block are asked for ahead, so a pulse of many new addresses does
  // not wait on memory once per address.
  constexpr std::size_t kBloque = 16;
  std::uint64_t hashes[kBloque];
  for (std::size_t desde = 0; desde < ips.size(); desde += kBloque) {
    const std::size_t n = std::min(kBloque, ips.size() - desde);
    o.nodos.preparar(n);
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = marco::hash_texto(ips[desde + i]);
      o.nodos.anticipar(hashes[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      bool nueva = false;
      auto& lista = o.nodos.obtener(ips[desde + i], hashes[i], nueva).second;
      if (lista.anadir(nodo) && lista.size() == 2) ++o.coordinados;
    }
  }
}

void anotar_origenes(Origenes& o, std::string_view nodo, const Direcciones& ips) {
  anotar_origenes(o, o.nombres.nombre(nodo), ips);
}

void anotar_pulso(Pulsos& pulsos, Pulso p, std::int64_t ahora) {
  pulsos.push_back(std::move(p));
  const std::int64_t limite = ahora - 86400;
  std::erase_if(pulsos, [limite](const Pulso& x) { return x.ts <= limite; });
}

Tarea<void> Malla::registrar(Pulso p, Direcciones ips, std::int64_t ahora) {
  {
    auto o = co_await origenes.bloquear();
    co_await marco::segun_tamano(ips.bytes(), [&] {
      o->nombres.podar();                  // expired pulses may have held the last copy of some names
      p.nodo = o->nombres.nombre(p.nodo);  // the pulse and the origins share the mesh's object
      anotar_origenes(*o, p.nodo, ips);
    });
  }
  auto l = co_await pulsos.bloquear();
  anotar_pulso(*l, std::move(p), ahora);
}

Tendencia medir_tendencia(const Pulsos& pulsos, std::int64_t ahora) {
  Tendencia t;
  for (const auto& p : pulsos) {
    if (p.ts > ahora - 3600) t.ultima_hora = sumar(t.ultima_hora, p.sondeos);
    else if (p.ts > ahora - 7200) t.hora_previa = sumar(t.hora_previa, p.sondeos);
  }
  if (t.hora_previa != 0) {
    const double s1 = static_cast<double>(t.ultima_hora), s0 = static_cast<double>(t.hora_previa);
    t.pct = std::round((s1 - s0) / s0 * 100.0) + 0.0;  // + 0.0: a small fall reads 0.0, not -0.0
  }
  return t;
}

std::string_view estado_clima(const Tendencia& t) {
  if (t.pct > 50) return "presion en aumento";
  if (t.pct < -50) return "presion bajando";
  if (t.ultima_hora == 0) return "sin actividad reciente";
  return "actividad estable";
}

json armar_clima(const Tendencia& t, const Origenes& o, const Pulsos& pulsos) {
  json detalle = json::array();
  if (o.coordinados > 0) {
    for (const auto& [ip, nodos] : o.nodos) {
      if (nodos.size() < 2) continue;
      json nombres = json::array();
      for (const auto& n : nodos) nombres.push_back(n.texto());
      detalle.push_back({{"ip", ip}, {"nodos", std::move(nombres)}, {"nodos_golpeados", nodos.size()}});
      if (detalle.size() == kDetalleMaximo) break;
    }
  }
  // Keyed by the names' own keyed hashes: long names are not read again.
  std::unordered_map<amenazas::Nombre, std::uint64_t, HashNombre> por_nodo;
  for (const auto& p : pulsos) {
    auto& s = por_nodo[p.nodo];
    s = sumar(s, p.sondeos);
  }
  json mas_golpeado = nullptr;
  const std::pair<const amenazas::Nombre, std::uint64_t>* max = nullptr;
  for (const auto& par : por_nodo)
    if (!max || par.second > max->second) max = &par;
  if (max) mas_golpeado = json{{"nodo", max->first.texto()}, {"sondeos", max->second}};
  return json{
      {"detalle_coordinados", std::move(detalle)},
      {"estado", estado_clima(t)},
      {"interpretacion",
       {{"coordinado", "una IP que golpea varios nodos revela una campaña, no un escaneo casual"},
        {"tendencia", "se compara la ultima hora con la anterior; un pico aislado no es clima, tres horas de subida si"}}},
      {"nodo_mas_golpeado", std::move(mas_golpeado)},
      {"nodos_en_la_malla", por_nodo.size()},
      {"origenes_coordinados", o.coordinados},
      {"origenes_totales", o.nodos.size()},
      {"por_que_vale",
       "un nodo solo ve lo que le pegan a el; la malla distingue un ataque dirigido de una campaña contra toda la red"},
      {"producto", "Clima de ataques — malla VelmoraChain"},
      {"sondeos_hora_previa", t.hora_previa},
      {"sondeos_ultima_hora", t.ultima_hora},
      {"tendencia_pct", t.pct},
  };
}

LecturaPulso leer_pulso(std::string_view cuerpo) {
  {
    LecturaPulso l;
    l.ips.reservar(cuerpo.size());
    ReglasPulso r(l);
    if (amenazas::sax::recorrer_rapido(cuerpo, r)) {
      l.pulso.ips = l.ips.size();
      return l;
    }
  }  // anything Boost.JSON does not read whole: the frame's parser decides, and words the fault
  LecturaPulso l;
  ReglasPulso r(l);
  std::string error;
  if (!amenazas::sax::recorrer_marco(cuerpo, r, error)) {
    l = {};
    l.malformado = std::move(error);
    return l;
  }
  l.pulso.ips = l.ips.size();
  return l;
}

Tarea<Respuesta> pulso(Malla& m, std::string_view cuerpo) {
  LecturaPulso l;
  co_await marco::segun_tamano(cuerpo.size(), [&] { l = leer_pulso(cuerpo); });
  if (l.malformado) co_return marco::rechazo_json_malformado(*l.malformado);
  const std::int64_t ahora = marco::ahora_unix();
  l.pulso.ts = ahora;
  json respuesta{{"nodo", l.pulso.nodo.texto()}, {"ok", true}};
  co_await m.registrar(std::move(l.pulso), std::move(l.ips), ahora);
  co_return marco::responder_json(respuesta);
}

Tarea<Respuesta> clima(Malla& m) {
  const std::int64_t ahora = marco::ahora_unix();
  Tendencia t;
  {
    auto p = co_await m.pulsos.bloquear();
    t = medir_tendencia(*p, ahora);
  }
  auto o = co_await m.origenes.bloquear();
  auto p = co_await m.pulsos.bloquear();
  co_return marco::responder_json(armar_clima(t, *o, *p));
}

marco::Router router(std::shared_ptr<Malla> m) {
  marco::Router r;
  r.get("/malla/clima", [m](marco::Contexto&) { return clima(*m); });
  // The body (at most 2 MiB, already checked for a JSON content type) is read by the handler.
  r.post_json_crudo("/malla/pulso", [m](marco::Contexto& c) { return pulso(*m, c.peticion.cuerpo); });
  return r;
}

}  // namespace malla
