// Calls to the chain node's JSON-RPC interface: one POST to the configured URL, verbatim.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "marco/tarea.hpp"

namespace marco::rpc {

// The request body: {"id":id,"jsonrpc":"1.0","method":metodo,"params":params}.
std::string cuerpo(const std::string& id, const std::string& metodo, const nlohmann::json& params);

// The member "result" of the reply object (any JSON value, null included), whatever the HTTP
// status; nothing for a transport fault, the time limit, a reply that is not a JSON object, or
// one without "result".
Tarea<std::optional<nlohmann::json>> llamar(std::string url, std::string id, std::string metodo,
                                            nlohmann::json params, std::chrono::milliseconds limite);

// "getblockcount" with id "altura" and a 10 s limit: the height when "result" is a
// non-negative integer.
Tarea<std::optional<std::uint64_t>> consultar_altura(std::string url);

}  // namespace marco::rpc
