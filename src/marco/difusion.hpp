// Broadcast queue of texts with room for a fixed number of messages: publishing never waits;
// each reader has its own position and learns how many messages it lost when it falls behind.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "marco/tarea.hpp"

namespace marco {

class ColaDifusion {
 public:
  static constexpr std::size_t kCapacidadPorDefecto = 256;

  struct Recibido {
    enum class Tipo : std::uint8_t { mensaje, perdidos, cerrada, interrumpida };
    Tipo tipo = Tipo::mensaje;
    std::shared_ptr<const std::string> texto;  // Tipo::mensaje
    std::uint64_t perdidos = 0;                // Tipo::perdidos
  };

  class Lector {
   public:
    Lector(Lector&&) = delete;

   private:
    friend class ColaDifusion;
    explicit Lector(std::uint64_t pos) : pos_(pos) {}
    std::uint64_t pos_;            // sequence number of the next message to read
    bool interrumpir_ = false;     // protected by the queue's mutex
  };

  explicit ColaDifusion(std::size_t capacidad = kCapacidadPorDefecto);
  ~ColaDifusion();
  ColaDifusion(const ColaDifusion&) = delete;
  ColaDifusion& operator=(const ColaDifusion&) = delete;

  // Safe from any thread, including threads outside the runtime.
  void publicar(std::string texto);

  // A reader that sees every message published from now on.
  std::unique_ptr<Lector> suscribir();
  // Removes a reader that may be waiting (its wait ends with Tipo::interrumpida).
  void interrumpir(Lector& lector);
  void cerrar();

  // The next message, a lag report (then the oldest message still held), or the end.
  Tarea<Recibido> recibir(Lector& lector);
  // Same without waiting: nothing when there is nothing to read yet.
  std::optional<Recibido> intentar(Lector& lector);

 private:
  std::optional<Recibido> tomar(Lector& lector);  // requires m_

  struct Esperas;
  const std::size_t capacidad_;
  std::mutex m_;
  // State below is protected by m_.
  std::vector<std::shared_ptr<const std::string>> anillo_;
  std::uint64_t siguiente_ = 0;  // sequence number of the next message published
  bool cerrada_ = false;
  std::unique_ptr<Esperas> esperas_;
};

}  // namespace marco
