// The service's own console lines: written whole and flushed at once (stdout may be a pipe).
#pragma once

#include <string_view>

namespace marco {

void linea_salida(std::string_view texto);  // texto + "\n" to standard output
void linea_error(std::string_view texto);   // texto + "\n" to standard error

}  // namespace marco
