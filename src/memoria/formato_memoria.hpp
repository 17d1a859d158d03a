// The memory file: one compact JSON array of records, members in declared order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "memoria/memoria_onchain.hpp"

namespace memoria_onchain {

// The records of a memory file, all or nothing. Members may come in any order and unknown ones
// are ignored; `herramienta` and `txid` may be missing or null; every other member is required
// with its type, and a known member given twice is refused. Nothing when the text is not UTF-8,
// not JSON, not an array of objects, or any record is refused.
std::optional<Decisiones> leer_memoria(std::string_view texto);

// The file text: compact, members in declared order, absent `herramienta` or `txid` as null.
std::string escribir_memoria(const Decisiones& d);

}  // namespace memoria_onchain
