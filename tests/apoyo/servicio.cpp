/*
 * Starts the real service binary as a child process for tests and finds the port it listens on. A
 * temporary folder holds the store files. `entorno_servicio` builds the environment: every outside
 * endpoint points at loopback port 9, sanitizer options are passed through, and caller overrides
 * are applied last. `Servicio` launches the process, waits up to 20 seconds for the start-up line
 * that contains "[unificado] :", and parses the port after its colon. `dir_` is declared before
 * `proceso_`, so the folder is created before the process and removed only after it.
 */
#include "apoyo/servicio.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace apoyo {

namespace fs = std::filesystem;

DirTemporal::DirTemporal() {
  std::string plantilla = (fs::temp_directory_path() / "velmora-prueba-XXXXXX").string();
  // `mkdtemp` overwrites the trailing XXXXXX in place, so the string's own buffer becomes the
  // created path; on failure it throws before `ruta_` is set.
  if (!::mkdtemp(plantilla.data())) throw std::runtime_error("mkdtemp");
  ruta_ = plantilla;
}

DirTemporal::~DirTemporal() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, for example when the folder was
  // already removed.
  fs::remove_all(ruta_, ec);
}

std::string binario() { return VELMORA_BINARIO; }

bool sin_ficheros_de_secreto() {
  return ::access("/run/secrets/talvek_hmac", F_OK) != 0 && ::access("/opt/secrets/talvek_hmac", F_OK) != 0;
}

Entorno entorno_servicio(const DirTemporal& dir, const Entorno& extra) {
  // Port 9 on loopback: nothing listens there, so every outside call fails at once.
  Entorno e = {
      {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
      {"PUERTO", "0"},
      {"TALVEK_HMAC_SECRET", kSecretoPruebas},
      {"NODO_RPC", "http://127.0.0.1:9"},
      {"ZK_URL", "http://127.0.0.1:9"},
      {"MODELO_URL", "http://127.0.0.1:9"},
      {"NUVEL_URL", "http://127.0.0.1:9"},
      {"ZMQ_BLOQUES", "tcp://127.0.0.1:9"},
      {"ZMQ_TX", "tcp://127.0.0.1:9"},
      {"RUTA_FEDERACION", (dir / "federacion.json").string()},
      {"RUTA_MEMORIA_MIREL", (dir / "mirel_memoria.json").string()},
      {"RUTA_SHA256SUMS", (dir / "SHA256SUMS").string()},
  };
  // A sanitized build reports from the services too (scripts/tsan.sh collects the reports).
  for (const char* opciones : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(opciones)) e[opciones] = v;
  // Applied after the defaults and the sanitizer options, so a test can override either of them.
  for (const auto& [k, v] : extra) {
    // Removing a default, such as NUVEL_URL, makes the service fall back to its own built-in
    // value, as EngineDownAndDefaults expects.
    if (v == "<unset>")
      e.erase(k);
    else
      e[k] = v;
  }
  return e;
}

Servicio::Servicio(const Entorno& extra) : Servicio(Orden{{binario()}}, extra) {}

// `dir_` is built in the initializer list because `entorno_servicio` needs its paths before the
// process starts.
Servicio::Servicio(Orden orden, const Entorno& extra) : dir_(std::make_unique<DirTemporal>()) {
  proceso_ = std::make_unique<Proceso>(std::move(orden.argv), entorno_servicio(*dir_, extra));
  auto linea = proceso_->esperar_linea("[unificado] :", std::chrono::seconds(20));
  if (!linea) {
    throw std::runtime_error("the service did not start; stderr: " + proceso_->errores() +
                             " stdout: " + proceso_->salida());
  }
  // For a line such as "[unificado] :43817", the first colon is the one in the marker. `stoi`
  // skips leading spaces and stops at the first non-digit, which gives 43817.
  const auto inicio = linea->find(':') + 1;
  puerto_ = static_cast<std::uint16_t>(std::stoi(linea->substr(inicio)));
}

}  // namespace apoyo
