// Contributor onboarding: whoever shows the SHA-256 of a published node executable gets the P2P
// port opened for their address in the host firewall for 24 hours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marco/http.hpp"
#include "marco/mutex_async.hpp"
#include "marco/reloj.hpp"
#include "marco/resultado.hpp"
#include "marco/rutas.hpp"

namespace contribuidores {

inline constexpr std::size_t kLimiteAltas = 200;
inline constexpr std::int64_t kValidez = 86400;  // seconds
inline constexpr std::string_view kPuertoP2P = "8108";

struct Alta {
  std::string ip;
  std::int64_t concedida = 0;  // last registration or renewal
  std::int64_t expira = 0;     // concedida + kValidez
  std::string binario;
  std::uint32_t renovaciones = 0;
};

// Body of POST /contribuidor/alta.
struct Peticion {
  std::string binario;
  std::string sha256;
};
marco::Resultado<Peticion> leer_peticion(const marco::json::Documento& doc);

using Binarios = std::map<std::string, std::string>;  // executable name -> lower-case SHA-256 hex
using Altas = std::map<std::string, Alta>;           // by client IP

// The lines of a SHA256SUMS text: "<hash> <name>" (further tokens ignored, shorter lines
// skipped, CRLF accepted, a later line for the same name wins).
Binarios leer_sumas(std::string_view texto);
// The list in `ruta`; empty when the file cannot be read as UTF-8 text.
Binarios cargar_sumas(const std::string& ruta);
// The start-up line (it begins with an empty line).
std::string linea_carga(std::size_t publicados);

// How the host firewall is driven. Tests replace the runner and the file.
struct Cortafuegos {
  // Runs a program with separate arguments: its exit status, or a refusal when it did not run.
  std::function<marco::Tarea<marco::Resultado<int>>(std::vector<std::string>)> ejecutar;
  // Writing "-<ip>" here takes the address off the firewall's "P2P" recent list.
  std::string lista_recientes;
};
// `iptables` at the absolute path start-up found (marco::buscar_programa), 10 s limit, and
// "/proc/net/xt_recent/P2P". Without a path every command fails to start, as when the program
// is missing: registrations stand with `regla_aplicada` false.
Cortafuegos cortafuegos_del_sistema(std::optional<std::string> iptables);
// The start-up line when no iptables was found.
std::string linea_sin_iptables();

// Only 0-9, a-f, A-F, "." and ":": nothing else ever reaches a command line.
bool ip_aceptable(std::string_view ip);
// iptables <accion> INPUT [1] -s <ip> -p tcp --dport 8108 -j ACCEPT; accion "-C", "-D" or "-I"
// ("-I" inserts at position 1).
std::vector<std::string> orden_regla(std::string_view accion, std::string_view ip);

// Deletes the ACCEPT rule of each address; outcomes are ignored, unacceptable addresses skipped.
marco::Tarea<void> quitar_reglas(const Cortafuegos& cf, std::vector<std::string> ips);
// Makes sure the ACCEPT rule of `ip` exists (inserted only when `iptables -C` does not find it),
// then takes the address off the recent list. True when the rule is in place: every command
// run started and exited with status 0.
marco::Tarea<bool> abrir(const Cortafuegos& cf, std::string ip);

class Contribuidores {
 public:
  // `reloj`: the wall time that stamps and expires registrations.
  Contribuidores(Binarios binarios, std::string semilla, Cortafuegos cf,
                 std::shared_ptr<marco::Reloj> reloj = marco::reloj_del_sistema());
  Contribuidores(const Contribuidores&) = delete;
  Contribuidores& operator=(const Contribuidores&) = delete;

  const Binarios binarios_validos;  // never changes after start-up: read without a lock
  const std::string semilla;        // the seed node's address shown to contributors
  const Cortafuegos cortafuegos;
  const std::shared_ptr<marco::Reloj> reloj;

  // Lock order: edicion before altas. edicion serialises firewall edits with the registry
  // changes they follow (a purge and its deletions; a check and its insertion), so that a
  // renewal racing a purge or another renewal never loses or doubles its rule.
  marco::MutexAsync edicion;
  marco::Protegido<Altas> altas;

  // Removes every registration with expira < ahora; the addresses removed.
  marco::Tarea<std::vector<std::string>> limpiar(std::int64_t ahora);
};

// Registry cores, without locks or I/O.
std::vector<std::string> purgar(Altas& altas, std::int64_t ahora);
// Stores a registration or renewal; nothing when the registry is full and `ip` is new.
std::optional<Alta> registrar(Altas& altas, const std::string& ip, const std::string& binario, std::int64_t ahora);
// The refusal for an unknown executable or a wrong hash, or nothing when the hash matches.
std::optional<nlohmann::json> rechazo_hash(const Binarios& binarios, const Peticion& p);
nlohmann::json respuesta_alta(const Alta& a, bool regla_aplicada, std::string_view semilla);
nlohmann::json documento_estado(const Altas& altas, const Binarios& binarios, std::string_view semilla);

// Handlers.
marco::Tarea<marco::Respuesta> alta(Contribuidores& c, std::string ip, Peticion p);
marco::Tarea<marco::Respuesta> estado(Contribuidores& c);

// GET /contribuidor/estado, POST /contribuidor/alta.
marco::Router router(std::shared_ptr<Contribuidores> c);

}  // namespace contribuidores
