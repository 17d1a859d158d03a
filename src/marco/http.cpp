/*
 * Maps method tokens to Metodo and back, formats the peer address, finds headers by linear scan
 * and builds JSON, text and fixed-body replies.
 */
#include "marco/http.hpp"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "marco/json.hpp"

namespace marco {

Metodo metodo_desde(std::string_view t) {
  // The match is case-sensitive, so "get" becomes otro.
  if (t == "GET") return Metodo::get;
  if (t == "POST") return Metodo::post;
  if (t == "HEAD") return Metodo::head;
  if (t == "PUT") return Metodo::put;
  if (t == "DELETE") return Metodo::delete_;
  if (t == "PATCH") return Metodo::patch;
  if (t == "OPTIONS") return Metodo::options;
  return Metodo::otro;
}

std::string_view nombre(Metodo m) {
  switch (m) {
    case Metodo::get: return "GET";
    case Metodo::head: return "HEAD";
    case Metodo::post: return "POST";
    case Metodo::put: return "PUT";
    case Metodo::delete_: return "DELETE";
    case Metodo::patch: return "PATCH";
    case Metodo::options: return "OPTIONS";
    case Metodo::otro: break;
  }
  return "OTRO";
}

std::string Cliente::ip() const {
  char texto[INET_ADDRSTRLEN] = {};
  const std::uint32_t red = htonl(ipv4);
  ::inet_ntop(AF_INET, &red, texto, sizeof texto);
  return texto;
}

const std::string* Peticion::cabecera(std::string_view n) const {
  // This does an exact byte comparison and returns the first match, so the name asked for must be
  // lower case.
  for (const auto& c : cabeceras)
    if (c.nombre == n) return &c.valor;
  return nullptr;
}

Respuesta responder_json(const nlohmann::json& valor) { return responder_json(200, valor); }

Respuesta responder_json(const nlohmann::ordered_json& valor) {
  Respuesta r;
  // estado keeps its default of 200.
  r.tipo = kTipoJson;
  r.cuerpo = json::escribir(valor);
  return r;
}

Respuesta responder_json(std::uint16_t estado, const nlohmann::json& valor) {
  Respuesta r;
  r.estado = estado;
  r.tipo = kTipoJson;
  r.cuerpo = json::escribir(valor);
  return r;
}

Respuesta responder_texto_json(std::string cuerpo) {
  Respuesta r;
  r.tipo = kTipoJson;
  r.cuerpo = std::move(cuerpo);
  return r;
}

Respuesta responder_fijo(const std::shared_ptr<const std::string>& cuerpo, std::string_view tipo) {
  Respuesta r;
  r.tipo = tipo;
  // Only the raw pointer is kept, not the shared_ptr, so the caller's copy must outlive every
  // reply. This is also why the rvalue overload is deleted.
  r.fijo = cuerpo.get();
  return r;
}

std::shared_ptr<const std::string> serializar_una_vez(const nlohmann::json& valor) {
  return std::make_shared<const std::string>(json::escribir(valor));
}

}  // namespace marco
