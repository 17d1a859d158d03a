/*
 * Chooses the HMAC secret. leer_secreto takes the first file leer_fichero can read, even an empty
 * one, and only then falls back to the variable, or to an empty string when it is unset.
 * cargar_secreto logs when the variable was used and calls std::_Exit(1) on an empty secret, which
 * skips atexit handlers and static destructors.
 */
#include "marco/secreto.hpp"

#include <cstdlib>

#include "marco/consola.hpp"
#include "marco/entorno.hpp"
#include "marco/fichero.hpp"

namespace marco {

CargaSecreto leer_secreto(const std::vector<std::string>& ficheros, const std::optional<std::string>& variable) {
  for (const auto& f : ficheros) {
    if (auto contenido = leer_fichero(f)) return {std::move(*contenido), false};
  }
  return {variable.value_or(std::string()), true};
}

std::string cargar_secreto() {
  auto carga = leer_secreto(kFicherosSecreto, variable("TALVEK_HMAC_SECRET"));
  if (carga.de_variable) linea_error("[aviso] sin fichero de secreto; se usa TALVEK_HMAC_SECRET");
  if (carga.secreto.empty()) {
    linea_error("[fatal] sin secreto HMAC: no se puede verificar nada");
    std::_Exit(1);
  }
  return std::move(carga.secreto);
}

}  // namespace marco
