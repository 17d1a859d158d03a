// The outside services beside each node, besides the chain node: the nuvel reward engine
// (/status, /nuvel/balances, signed attestations at /poi/submit), the zero-knowledge proving
// service (/health, answering slower or faster per node, norte's with periodic outages) and a
// rule-based chat-completions endpoint that picks a tool from the operator's observation line.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "http_demo.hpp"
#include "red.hpp"

namespace demo::vecinos {

// Binds every node's engine, proving service and model ports; throws when one is taken.
void arrancar(Red& red);

// The model's rules: (tool, reason) for an observation line, nothing when it cannot be read.
std::optional<std::pair<std::string, std::string>> elegir(const std::string& observacion);

}  // namespace demo::vecinos
