/*
 * Builds a JSON-RPC 1.0 request body, sends it as one POST through the HTTP client and keeps only
 * the reply's "result" member. consultar_altura uses llamar and accepts a non-negative integer
 * only. Any failure on the way, from the transport to a missing member, becomes an empty optional,
 * so callers cannot tell the causes apart.
 */
#include "marco/rpc.hpp"

#include "marco/cliente.hpp"
#include "marco/json.hpp"

namespace marco::rpc {

std::string cuerpo(const std::string& id, const std::string& metodo, const nlohmann::json& params) {
  return json::escribir(nlohmann::json{{"id", id}, {"jsonrpc", "1.0"}, {"method", metodo}, {"params", params}});
}

Tarea<std::optional<nlohmann::json>> llamar(std::string url, std::string id, std::string metodo,
                                            nlohmann::json params, std::chrono::milliseconds limite) {
  cliente::Solicitud s;
  s.metodo = Metodo::post;
  s.url = std::move(url);
  s.cuerpo = cuerpo(id, metodo, params);
  s.tipo_contenido = std::string(kTipoJson);
  s.limite = limite;
  auto r = co_await cliente::pedir(std::move(s));
  if (!r.ok()) co_return std::nullopt;
  auto doc = json::parsear(r->cuerpo);
  // A parse failure, or an array or scalar reply, stops here before find, which only looks up
  // members of an object.
  if (!doc.ok() || !doc->valor.is_object()) co_return std::nullopt;
  auto it = doc->valor.find("result");
  if (it == doc->valor.end()) co_return std::nullopt;
  co_return std::move(*it);
}

Tarea<std::optional<std::uint64_t>> consultar_altura(std::string url) {
  auto r = co_await llamar(std::move(url), "altura", "getblockcount", nlohmann::json::array(),
                           std::chrono::seconds(10));
  if (!r) co_return std::nullopt;
  // nlohmann stores a parsed non-negative integer as unsigned, so this covers the usual reply; a
  // negative count falls through to nullopt.
  if (r->is_number_unsigned()) co_return r->get<std::uint64_t>();
  if (r->is_number_integer() && r->get<std::int64_t>() == 0) co_return 0;  // written "-0"
  co_return std::nullopt;
}

}  // namespace marco::rpc
