/*
 * Keeps the request log behind one atomic pointer. `preparar_registro_peticiones` creates the
 * stderr logger once and publishes it with release order. `registro_peticiones` reads it with
 * acquire order and gives it only when info lines would pass. `registrar_peticion` writes one
 * line, with the path escaped by `limpio`.
 */
#include "marco/servidor_registro.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <string>

namespace marco {
namespace {

// Null until `preparar_registro_peticiones` runs; the logger it points to is held by a
// function-local static there.
std::atomic<spdlog::logger*> registro_{nullptr};

// A path is outside text: bytes that could break the line or fake another are written as \xNN.
std::string limpio(std::string_view camino) {
  if (camino.empty()) return "-";
  std::string s;
  s.reserve(camino.size());
  for (const char c : camino) {
    const auto b = static_cast<unsigned char>(c);
    // Keeps printable ASCII except space and backslash. Escaping the backslash keeps a literal
    // "\x41" in a path apart from an escaped byte, since '\' itself becomes \x5c.
    if (b > 0x20 && b < 0x7f && b != '\\') {
      s.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      s += "\\x";
      s.push_back(kHex[b >> 4]);
      s.push_back(kHex[b & 15]);
    }
  }
  return s;
}

}  // namespace

void preparar_registro_peticiones() {
  // Built on the first call only; later calls republish the same pointer.
  static std::shared_ptr<spdlog::logger> propio = [] {
    auto r = spdlog::stderr_logger_mt("peticiones");
    r->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
    return r;
  }();
  registro_.store(propio.get(), std::memory_order_release);
}

spdlog::logger* registro_peticiones() {
  spdlog::logger* r = registro_.load(std::memory_order_acquire);
  // The level is checked on every call, so the level at that moment decides; nullptr tells the
  // caller to skip logging.
  return r && r->should_log(spdlog::level::info) ? r : nullptr;
}

void registrar_peticion(spdlog::logger& registro, const Cliente& cliente, std::string_view protocolo,
                        Metodo metodo, std::string_view camino, unsigned estado, std::size_t bytes,
                        std::chrono::steady_clock::time_point inicio) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - inicio).count();
  registro.info("{} {} {} {} {} {} {}", cliente.ip(), protocolo, nombre(metodo), limpio(camino), estado, bytes, us);
}

}  // namespace marco
