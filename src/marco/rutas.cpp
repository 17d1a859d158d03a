/*
 * Holds the route table and the checks made before a handler runs. Router collects routes and
 * refuses an exact repeat of path and method. Aplicacion copies the routes, groups them by path
 * into entries found through an open-addressing index, and precomputes each entry's Allow value. A
 * request passes previo (limiter, path, method, content type) and then ejecutar (size, UTF-8 or
 * JSON parse, handler), which turns any exception into a 500, for coroutine handlers too.
 */
#include "marco/rutas.hpp"

#include <spdlog/spdlog.h>

#include <boost/url/parse.hpp>
#include <stdexcept>

#include "marco/ascii.hpp"
#include "marco/json.hpp"

namespace marco {
namespace {

Respuesta texto(std::uint16_t estado, std::string cuerpo) {
  Respuesta r;
  r.estado = estado;
  r.tipo = kTipoTexto;
  r.cuerpo = std::move(cuerpo);
  return r;
}

std::string_view recortar(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool lee_cuerpo(Cuerpo c) { return c == Cuerpo::json || c == Cuerpo::json_crudo || c == Cuerpo::texto_utf8; }
bool pide_json(Cuerpo c) { return c == Cuerpo::json || c == Cuerpo::json_crudo; }

// The one place where a handler's failure, plain or coroutine, whatever was thrown, becomes a
// 500 and a log line. Called from inside a catch block.
Respuesta fallo_manejador(const Ruta& ruta) {
  try {
    // Rethrowing the exception being handled is how its type is reached, which is why this must
    // run inside a catch block.
    throw;
  } catch (const std::exception& e) {
    spdlog::error("handler {} {} failed: {}", nombre(ruta.metodo), ruta.camino, e.what());
  } catch (...) {
    spdlog::error("handler {} {} failed", nombre(ruta.metodo), ruta.camino);
  }
  return Respuesta{500, {}, {}, {}, {}};
}

// A coroutine handler's reply, its failure answered as above. The route outlives the request.
Tarea<Respuesta> proteger(const Ruta* ruta, Tarea<Respuesta> tarea) {
  try {
    // The awaited task runs to completion inside the try, so an exception it raises after any
    // suspension still reaches this catch.
    co_return co_await std::move(tarea);
  } catch (...) {
    co_return fallo_manejador(*ruta);
  }
}

}  // namespace

Router& Router::agregar(Ruta ruta) {
  for (const auto& r : rutas_)
    if (r.camino == ruta.camino && r.metodo == ruta.metodo)
      throw std::logic_error("route registered twice: " + ruta.camino);
  rutas_.push_back(std::move(ruta));
  return *this;
}

Router& Router::fusionar(Router&& otro) {
  for (auto& r : otro.rutas_) agregar(std::move(r));
  otro.rutas_.clear();
  return *this;
}

Respuesta Router::rechazo_registro(std::string_view descripcion) {
  return texto(422, "Failed to deserialize the JSON body into the target type: " + std::string(descripcion));
}

namespace {

// FNV-1a: a few instructions per byte for the short paths of the table; the table's paths are
// fixed, so its spread only has to suit them.
std::uint64_t hash_camino(std::string_view s) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  // The mask keeps only low bits, so the high half is folded in so that all 64 bits of the hash
  // take part in choosing the slot.
  return h ^ (h >> 32);
}

}  // namespace

Aplicacion::Aplicacion(Router router, std::shared_ptr<Limitador> limitador)
    : rutas_(router.rutas()), limitador_(std::move(limitador)) {
  // Doubling from 16 until there are at least twice as many slots as routes keeps the index at
  // most half full and a power of two, so & mascara_ replaces a modulo; 20 routes give 16, 32,
  // then 64 slots.
  std::size_t slots = 16;
  while (slots < 2 * rutas_.size()) slots *= 2;
  indice_.assign(slots, 0);
  mascara_ = slots - 1;
  for (const auto& r : rutas_) {
    // rutas_ is not resized after this, so the Ruta pointers kept in entries stay valid. The found
    // entry is turned into a position at once because push_back may reallocate entradas_. A second
    // method on a known path joins that entry and takes no slot.
    if (const Entrada* e = entrada(r.camino)) {
      entradas_[static_cast<std::size_t>(e - entradas_.data())].rutas.push_back(&r);
      continue;
    }
    entradas_.push_back({r.camino, {&r}, {}});
    std::size_t i = hash_camino(r.camino) & mascara_;
    while (indice_[i] != 0) i = (i + 1) & mascara_;
    indice_[i] = static_cast<std::uint32_t>(entradas_.size());
  }
  for (auto& e : entradas_) {
    bool get = false, post = false;
    for (const Ruta* r : e.rutas) {
      get = get || r->metodo == Metodo::get;
      post = post || r->metodo == Metodo::post;
    }
    std::string permitidos;
    auto poner = [&](std::string_view m) {
      if (!permitidos.empty()) permitidos += ',';
      permitidos += m;
    };
    // HEAD is listed whenever GET is, because con_metodo serves HEAD with the GET route; a path
    // with both gives "GET,HEAD,POST".
    if (get) poner("GET"), poner("HEAD");
    if (post) poner("POST");
    e.permitidos = std::move(permitidos);
  }
}

const Aplicacion::Entrada* Aplicacion::entrada(std::string_view camino) const {
  // The loop has no bound of its own; it ends because the table is at most half full, so probing
  // always reaches a 0 slot.
  for (std::size_t i = hash_camino(camino) & mascara_;; i = (i + 1) & mascara_) {
    const std::uint32_t n = indice_[i];
    if (n == 0) return nullptr;
    const Entrada& e = entradas_[n - 1];
    if (e.camino == camino) return &e;
  }
}

const Ruta* Aplicacion::con_metodo(const Entrada& e, Metodo metodo) {
  const Metodo m = metodo == Metodo::head ? Metodo::get : metodo;
  for (const Ruta* r : e.rutas)
    if (r->metodo == m) return r;
  return nullptr;
}

const Ruta* Aplicacion::buscar(std::string_view camino, Metodo metodo) const {
  const Entrada* e = entrada(camino);
  return e ? con_metodo(*e, metodo) : nullptr;
}

Aplicacion::Previo Aplicacion::previo(Metodo metodo, std::string_view camino,
                                      std::string_view tipo_contenido, std::uint32_t ip,
                                      const Ruta* hallada) const {
  Previo p;
  // Unless the path is exempt, the limiter is consulted before any lookup, so an unknown path can
  // still receive the limiter's refusal instead of 404.
  if (!Limitador::exenta(camino) && !limitador_->permitir(ip, std::chrono::steady_clock::now())) {
    p.rechazo = rechazo_limite();
    return p;
  }
  p.ruta = hallada;
  if (!p.ruta) {
    const Entrada* e = entrada(camino);
    if (!e) {
      p.rechazo = Respuesta{404, {}, {}, {}, {}};
      return p;
    }
    p.ruta = con_metodo(*e, metodo);
    if (!p.ruta) {
      Respuesta r{405, {}, {}, {}, {}};
      r.extra.push_back({"allow", e->permitidos});
      p.rechazo = std::move(r);
      return p;
    }
  }
  // The content-type check also applies to a route passed in as hallada; ruta is cleared so that
  // the caller is left with the refusal alone.
  if (pide_json(p.ruta->cuerpo) && !es_tipo_json(tipo_contenido)) {
    p.rechazo = texto(415, "Expected request with `Content-Type: application/json`");
    p.ruta = nullptr;
  }
  return p;
}

Respuesta Aplicacion::rechazo_tamano() {
  return texto(413, "Failed to buffer the request body: length limit exceeded");
}

Salida Aplicacion::ejecutar(const Ruta& ruta, Contexto& c) const {
  // One named result, returned once: the reply is built in place, never moved.
  Salida salida = [&]() -> Salida {
    try {
      if (lee_cuerpo(ruta.cuerpo) && c.peticion.cuerpo.size() > kLimiteCuerpo) return rechazo_tamano();
      if (ruta.cuerpo == Cuerpo::texto_utf8) {
        if (auto fallo = fallo_utf8(c.peticion.cuerpo))
          return texto(400, "Request body didn't contain valid UTF-8: " + *fallo);
      } else if (ruta.cuerpo == Cuerpo::json) {
        auto doc = json::parsear(c.peticion.cuerpo, ruta.forma.get());
        if (!doc.ok()) return rechazo_json_malformado(doc.error());
        // The parse result is moved into a shared, const document, so a handler can keep its own
        // reference to it.
        c.documento = std::make_shared<const json::Documento>(std::move(*doc));
      }
      return ruta.manejador(c);
    } catch (...) {
      return fallo_manejador(ruta);
    }
  }();
  // Throws from a plain handler were caught above, but a coroutine's failures only appear when it
  // is awaited, so its task is wrapped in proteger, which reaches the route through a pointer into
  // this Aplicacion.
  if (auto* tarea = std::get_if<Tarea<Respuesta>>(&salida))
    salida.emplace<Tarea<Respuesta>>(proteger(&ruta, std::move(*tarea)));
  return salida;
}

Respuesta rechazo_json_malformado(std::string_view descripcion) {
  return texto(400, "Failed to parse the request body as JSON: " + std::string(descripcion));
}

bool es_tipo_json(std::string_view t) {
  // Parameters are cut at the first ';' before trimming: " Application/Vnd.x+JSON ; charset=utf-8"
  // becomes "Application/Vnd.x+JSON", which passes because the comparisons ignore case and the
  // part after the last '+' is json.
  if (auto fin = t.find(';'); fin != std::string_view::npos) t = t.substr(0, fin);
  t = recortar(t);
  const auto barra = t.find('/');
  if (barra == std::string_view::npos) return false;
  const std::string_view tipo = t.substr(0, barra);
  const std::string_view subtipo = t.substr(barra + 1);
  if (!igual_sin_caso(tipo, "application") || subtipo.empty()) return false;
  if (igual_sin_caso(subtipo, "json")) return true;
  const auto mas = subtipo.rfind('+');
  return mas != std::string_view::npos && mas > 0 && igual_sin_caso(subtipo.substr(mas + 1), "json");
}

void asignar_camino(std::string& camino, std::string_view objetivo) {
  if (objetivo.empty() || objetivo.front() != '/') {
    if (auto u = boost::urls::parse_absolute_uri(objetivo)) {
      const std::string_view p = u->encoded_path();
      camino.assign(p.empty() ? std::string_view("/") : p);
      return;
    }
  }
  camino.assign(objetivo.substr(0, objetivo.find('?')));
}

std::string camino_de(std::string_view objetivo) {
  std::string camino;
  asignar_camino(camino, objetivo);
  return camino;
}

std::optional<std::string> fallo_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t largo = 0;
    unsigned char min2 = 0x80, max2 = 0xBF;
    // Stray continuation bytes 80 to BF and the lead bytes C0, C1 and F5 to FF leave largo at 0
    // and are reported as one invalid byte.
    if (c >= 0xC2 && c <= 0xDF) largo = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      largo = 3;
      // E0 and F0 raise the second byte's lower bound to reject overlong forms; F4 lowers its
      // upper bound so that no code point exceeds U+10FFFF.
      if (c == 0xE0) min2 = 0xA0;
      if (c == 0xED) max2 = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      largo = 4;
      if (c == 0xF0) min2 = 0x90;
      if (c == 0xF4) max2 = 0x8F;
    }
    std::size_t validos = 0;  // bytes of a well-formed prefix of the sequence
    if (largo != 0) {
      validos = 1;
      if (i + 1 < n && p[i + 1] >= min2 && p[i + 1] <= max2) {
        validos = 2;
        while (validos < largo && i + validos < n && (p[i + validos] & 0xC0) == 0x80) ++validos;
      }
    }
    if (largo == 0 || validos < largo) {
      // Only a sequence cut off by the end of the input counts as incomplete: "a" followed by E2
      // 82 reports index 1, while E2 followed by "A" reports an invalid sequence of 1 byte at
      // index 0.
      if (largo != 0 && i + validos == n)
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(std::max<std::size_t>(validos, 1)) +
             " bytes from index " + std::to_string(i);
    }
    i += largo;
  }
  return std::nullopt;
}

}  // namespace marco
