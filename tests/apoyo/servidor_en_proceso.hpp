// The frame's server in the test process, on a real socket of a free port, over a route table
// and limits the test chooses (a second where the service waits tens of seconds), and the
// runtime where the test starts the loops of that state on a manual clock.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "marco/limitador.hpp"
#include "marco/rutas.hpp"
#include "marco/runtime.hpp"
#include "marco/servidor.hpp"

namespace apoyo {

class ServidorEnProceso {
 public:
  ServidorEnProceso(marco::Router rutas, marco::LimitesConexion limites) : runtime_(1) {
    runtime_.arrancar();
    auto app = std::make_shared<const marco::Aplicacion>(std::move(rutas), std::make_shared<marco::Limitador>());
    servidor_ = std::make_unique<marco::Servidor>(runtime_, std::move(app), limites);
    auto p = servidor_->abrir(0);
    if (!p.ok()) throw std::runtime_error("abrir: " + p.error());
    puerto_ = *p;
    servidor_->servir();
  }
  // The loop stops before the server goes: nothing of it runs while it is torn down.
  ~ServidorEnProceso() {
    runtime_.detener();
    servidor_.reset();
  }
  ServidorEnProceso(const ServidorEnProceso&) = delete;
  ServidorEnProceso& operator=(const ServidorEnProceso&) = delete;

  std::uint16_t puerto() const { return puerto_; }
  // Where a test starts the loops of the state it serves (marco::lanzar).
  marco::Runtime& runtime() { return runtime_; }

 private:
  marco::Runtime runtime_;
  std::unique_ptr<marco::Servidor> servidor_;
  std::uint16_t puerto_ = 0;
};

}  // namespace apoyo
