// A peer's batch read straight from the request body into typed records, with no generic JSON
// value in between: a value of a 2 MiB body costs tens of bytes per element, the records a few.
// Verdicts and refusal texts are those of reading the frame's generic value with the record
// reader (federacion::leer_lote), field paths included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "amenazas/federacion.hpp"

namespace federacion {

struct LecturaFederada {
  std::optional<std::string> malformado;  // not well-formed JSON (or nested too deep): the parser's description
  std::optional<std::string> rechazo;     // JSON that is no LoteFederado: the record reader's description
  LoteFederado lote;                      // ports and flag bytes without repeats, as they arrive
};

// Boost.JSON first; any text it does not accept whole is read again by the frame's parser, whose
// verdict is final.
LecturaFederada leer_lote_cuerpo(std::string_view cuerpo);
// The frame's parser alone.
LecturaFederada leer_lote_cuerpo_referencia(std::string_view cuerpo);

}  // namespace federacion
