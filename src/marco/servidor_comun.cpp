/*
 * Builds the Date header text, cached per thread and reformatted only when the wall-clock second
 * changes, and the plain-text replies the frame sends for its own refusals.
 */
#include "marco/servidor_comun.hpp"

#include <cstring>
#include <ctime>

namespace marco::conexion {

std::string_view fecha_http() {
  // The starting value -1 matches no real time, so the first call on each thread always formats.
  thread_local std::time_t segundo = -1;
  thread_local char texto[40];
  thread_local std::size_t largo = 0;
  const std::time_t ahora = std::time(nullptr);
  if (ahora != segundo) {
    std::tm tm{};
    gmtime_r(&ahora, &tm);
    largo = std::strftime(texto, sizeof texto, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    segundo = ahora;
  }
  return {texto, largo};
}

Respuesta texto_plano(unsigned estado, std::string_view cuerpo) {
  Respuesta r;
  r.estado = static_cast<std::uint16_t>(estado);
  r.tipo = kTipoTexto;
  r.cuerpo = std::string(cuerpo);
  return r;
}

}  // namespace marco::conexion
