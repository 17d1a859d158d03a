// Frame-internal: the request log. With SPDLOG_LEVEL at info, debug or trace, one line per request
// on standard error, e.g.
//   2026-12-13T09:51:02.123456Z 127.0.0.2 h2c GET /peers 200 412 83
// the time (UTC), the client's address, the protocol (h1, h2c, ws), the method, the path without
// the query, the status, the reply's body bytes and the microseconds from the request's first
// byte (h2c: its first frame) to the last reply byte handed on (h2c: taken by the session; ws: the
// handshake reply). Off by default: a connection then tests one pointer per request.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "marco/http.hpp"

namespace spdlog {
class logger;
}

namespace marco {

// Creates the log on standard error. Called by main once SPDLOG_LEVEL has been applied: the log
// takes its level from there (`SPDLOG_LEVEL=info`, or `peticiones=info` for it alone).
void preparar_registro_peticiones();

// The log when its level lets request lines through, otherwise nullptr (always, until prepared).
// A connection reads it once.
spdlog::logger* registro_peticiones();

void registrar_peticion(spdlog::logger& registro, const Cliente& cliente, std::string_view protocolo,
                        Metodo metodo, std::string_view camino, unsigned estado, std::size_t bytes,
                        std::chrono::steady_clock::time_point inicio);

}  // namespace marco
