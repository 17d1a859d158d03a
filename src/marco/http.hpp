// Requests and replies as the route table sees them, whatever the protocol (HTTP/1.1 or h2c).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace marco {

enum class Metodo : std::uint8_t { get, head, post, put, delete_, patch, options, otro };

Metodo metodo_desde(std::string_view texto);
std::string_view nombre(Metodo m);

// The peer's socket address (the service listens on IPv4 only).
struct Cliente {
  std::uint32_t ipv4 = 0;  // host byte order
  std::uint16_t puerto = 0;

  std::string ip() const;  // dotted decimal, without the port
};

struct Cabecera {
  std::string nombre;  // lower case
  std::string valor;
};

struct Peticion {
  Metodo metodo = Metodo::get;
  std::string ruta;           // path of the target, without the query
  std::string tipo_contenido; // Content-Type as received
  std::vector<Cabecera> cabeceras;  // filled only for routes that read headers
  std::string cuerpo;               // filled only for routes that read the body
  Cliente cliente;

  // First header with that (lower-case) name.
  const std::string* cabecera(std::string_view nombre) const;
};

struct Respuesta {
  std::uint16_t estado = 200;
  std::string_view tipo;  // Content-Type; empty: none
  std::string cuerpo;
  // A body serialised once, served instead of `cuerpo`; its owner outlives the routes (see
  // responder_fijo), so replies point at it without counting references.
  const std::string* fijo = nullptr;
  std::vector<Cabecera> extra;

  std::string_view cuerpo_vista() const { return fijo ? std::string_view(*fijo) : std::string_view(cuerpo); }
};

inline constexpr std::string_view kTipoJson = "application/json";
inline constexpr std::string_view kTipoTexto = "text/plain; charset=utf-8";

// 200 with the compact JSON text of `valor` (keys in ascending byte order).
Respuesta responder_json(const nlohmann::json& valor);
Respuesta responder_json(const nlohmann::ordered_json& valor);
Respuesta responder_json(std::uint16_t estado, const nlohmann::json& valor);
// 200 with JSON text the handler wrote itself (see marco/texto_json.hpp).
Respuesta responder_texto_json(std::string cuerpo);
// 200 with a body serialised once at start-up and held, for as long as the routes are served, by
// what the route holds (its own state, a static). A temporary would not live that long.
Respuesta responder_fijo(const std::shared_ptr<const std::string>& cuerpo, std::string_view tipo = kTipoJson);
Respuesta responder_fijo(std::shared_ptr<const std::string>&& cuerpo, std::string_view tipo = kTipoJson) = delete;
std::shared_ptr<const std::string> serializar_una_vez(const nlohmann::json& valor);

}  // namespace marco
