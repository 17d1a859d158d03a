// The route table: exact path and method, what each route reads from the request, and the
// refusals the frame gives before a handler runs (limiter, 404, 405, 415, 413, 400, 422).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "marco/http.hpp"
#include "marco/limitador.hpp"
#include "marco/tarea.hpp"

namespace marco {

namespace json {
struct Documento;
struct Forma;
}

class ConexionWs;

// What a route reads from the request before its handler runs.
enum class Cuerpo : std::uint8_t {
  nada,        // nothing (a body, if any, is discarded)
  json,        // a JSON value of any shape, parsed by the frame
  json_crudo,  // JSON the handler parses itself (after the content-type and size checks)
  texto_utf8,  // all headers and the body as UTF-8 text
  websocket,   // a WebSocket upgrade
};

// Lives, like the request, until the handler's reply is sent.
struct Contexto {
  Peticion& peticion;
  std::shared_ptr<const json::Documento> documento;  // Cuerpo::json
};

// A handler's outcome: a reply at once, or a coroutine that produces one.
using Salida = std::variant<Respuesta, Tarea<Respuesta>>;
using Manejador = std::function<Salida(Contexto&)>;
using ManejadorWs = std::function<Tarea<void>(ConexionWs&)>;

struct Ruta {
  Metodo metodo = Metodo::get;
  std::string camino;
  Cuerpo cuerpo = Cuerpo::nada;
  Manejador manejador;
  ManejadorWs ws;
  std::shared_ptr<const json::Forma> forma;  // Cuerpo::json: what of the body is built (none: all of it)
};

class Router {
 public:
  template <class F>
  Router& get(std::string camino, F&& f) {
    return agregar({Metodo::get, std::move(camino), Cuerpo::nada, envolver(std::forward<F>(f)), {}, {}});
  }
  // POST whose body is any JSON value; the handler reads `Contexto::documento`, built as far as
  // `forma` says (see json::Forma: the parts a handler never reads cost nothing).
  template <class F>
  Router& post_json(std::string camino, F&& f) {
    return agregar({Metodo::post, std::move(camino), Cuerpo::json, envolver(std::forward<F>(f)), {}, {}});
  }
  template <class F>
  Router& post_json(std::string camino, std::shared_ptr<const json::Forma> forma, F&& f) {
    return agregar({Metodo::post, std::move(camino), Cuerpo::json, envolver(std::forward<F>(f)), {}, std::move(forma)});
  }
  // POST whose body must read as a named record: `leer(const json::Documento&)` returns a
  // Resultado<T>; a refusal answers 422, otherwise f(Contexto&, T) runs (T by value: a
  // coroutine handler keeps its own copy).
  template <class Leer, class F>
  Router& post_registro(std::string camino, Leer leer, F f) {
    return post_registro(std::move(camino), nullptr, std::move(leer), std::move(f));
  }
  template <class Leer, class F>
  Router& post_registro(std::string camino, std::shared_ptr<const json::Forma> forma, Leer leer, F f) {
    Manejador m = [leer = std::move(leer), f = std::move(f)](Contexto& c) -> Salida {
      auto r = leer(*c.documento);
      if (!r.ok()) return rechazo_registro(r.error());
      return Salida(f(c, std::move(*r)));
    };
    return agregar({Metodo::post, std::move(camino), Cuerpo::json, std::move(m), {}, std::move(forma)});
  }
  template <class F>
  Router& post_json_crudo(std::string camino, F&& f) {
    return agregar({Metodo::post, std::move(camino), Cuerpo::json_crudo, envolver(std::forward<F>(f)), {}, {}});
  }
  template <class F>
  Router& post_texto(std::string camino, F&& f) {
    return agregar({Metodo::post, std::move(camino), Cuerpo::texto_utf8, envolver(std::forward<F>(f)), {}, {}});
  }
  Router& get_ws(std::string camino, ManejadorWs ws) {
    return agregar({Metodo::get, std::move(camino), Cuerpo::websocket, {}, std::move(ws), {}});
  }

  Router& agregar(Ruta ruta);
  // Moves every route of `otro` into this router (registration order is kept).
  Router& fusionar(Router&& otro);

  const std::vector<Ruta>& rutas() const { return rutas_; }

  // 422 "Failed to deserialize the JSON body into the target type: " + descripcion.
  static Respuesta rechazo_registro(std::string_view descripcion);

 private:
  template <class F>
  static Manejador envolver(F&& f) {
    using R = std::invoke_result_t<F&, Contexto&>;
    static_assert(std::is_same_v<R, Respuesta> || std::is_same_v<R, Tarea<Respuesta>>,
                  "a handler returns Respuesta or Tarea<Respuesta>");
    return [f = std::forward<F>(f)](Contexto& c) mutable -> Salida { return Salida(f(c)); };
  }

  std::vector<Ruta> rutas_;
};

// The merged routes behind the limiter, as served on the port.
class Aplicacion {
 public:
  Aplicacion(Router router, std::shared_ptr<Limitador> limitador);
  // The index by path points into the routes held here: neither copied nor moved.
  Aplicacion(const Aplicacion&) = delete;
  Aplicacion& operator=(const Aplicacion&) = delete;

  // Checks that need only the request head, in the contract's order: limiter, path, method,
  // content type. Gives the route, or the refusal to send.
  struct Previo {
    const Ruta* ruta = nullptr;
    std::optional<Respuesta> rechazo;
  };
  // `hallada`: what `buscar` already gave for this path and method, if it found a route (the path
  // is then not looked up again).
  Previo previo(Metodo metodo, std::string_view camino, std::string_view tipo_contenido,
                std::uint32_t ip, const Ruta* hallada = nullptr) const;

  // The route registered for `camino` and `metodo` (HEAD finds GET), without any check.
  const Ruta* buscar(std::string_view camino, Metodo metodo) const;

  // Checks on the body (UTF-8, JSON syntax) and the handler. Never throws, nor does the coroutine
  // it may give: whatever a handler throws becomes a 500 and one log line.
  Salida ejecutar(const Ruta& ruta, Contexto& contexto) const;

  static Respuesta rechazo_tamano();  // 413
  static constexpr std::size_t kLimiteCuerpo = 2'097'152;

 private:
  struct Entrada {
    std::string camino;
    std::vector<const Ruta*> rutas;
    std::string permitidos;  // value of Allow
  };
  // The route of an entry for `metodo` (HEAD finds GET), if it has one.
  static const Ruta* con_metodo(const Entrada& e, Metodo metodo);
  const Entrada* entrada(std::string_view camino) const;
  std::vector<Ruta> rutas_;
  // The paths, found by open addressing in a table at most half full: the set of paths is fixed
  // at start, so no request can lengthen a probe sequence.
  std::vector<Entrada> entradas_;
  std::vector<std::uint32_t> indice_;  // position in `entradas_` + 1; 0: free
  std::size_t mascara_ = 0;
  std::shared_ptr<Limitador> limitador_;
};

// 400 "Failed to parse the request body as JSON: " + descripcion: for Cuerpo::json_crudo routes,
// whose handlers parse the body themselves.
Respuesta rechazo_json_malformado(std::string_view descripcion);

// Media type check of the JSON routes: application/json or application/*+json, parameters
// ignored, case-insensitive.
bool es_tipo_json(std::string_view tipo_contenido);

// Path of a request target, without the query ("/a?b" -> "/a"); absolute-form targets too.
std::string camino_de(std::string_view objetivo);
// The same into `camino`, whose buffer is reused.
void asignar_camino(std::string& camino, std::string_view objetivo);

// Describes the first invalid UTF-8 sequence, or nothing when `texto` is valid UTF-8.
std::optional<std::string> fallo_utf8(std::string_view texto);

}  // namespace marco
