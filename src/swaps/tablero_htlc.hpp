// The swarm's board of HTLC records posted by outside tools: each record kept as its text, listed
// with the time left before it expires.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "marco/tablero_texto.hpp"

namespace swarm {

// An HTLC record as posted (with "registrado_en"), and what its list entry needs.
struct HtlcExterno {
  std::string registro;        // the record as compact JSON text
  std::string antes;           // entry up to "segundos_restantes":
  std::int64_t expira_en = 0;  // "expira_en" as a signed integer, 0 when it is not one
};

// Records by hash in order of first registration; an entry's time left goes in at its end.
struct TableroHtlc {
  struct Htlc {
    std::string registro;
    std::int64_t expira_en = 0;
  };
  marco::TableroTexto<Htlc> tablero;

  // Stores or replaces the record under `hash`; gives the number of records.
  std::size_t guardar(const std::string& hash, HtlcExterno h);
};

// Seconds until `expira_en`, saturated at the ends of the signed 64-bit range.
std::int64_t segundos_restantes(std::int64_t expira_en, std::int64_t ahora);
// The stored form of a posted record; nothing when it names no hash.
std::optional<std::pair<std::string, HtlcExterno>> preparar_htlc(const nlohmann::json& cuerpo, std::int64_t ahora);

std::string htlc_lista_texto(const TableroHtlc& t, std::int64_t ahora);

}  // namespace swarm
