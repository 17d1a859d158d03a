// The real binary on a real socket: started with PUERTO=0, the port read from its start-up line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "apoyo/proceso.hpp"

namespace apoyo {

inline constexpr const char* kSecretoPruebas = "secreto-de-pruebas";

// A fresh, empty temporary folder, removed with the object.
class DirTemporal {
 public:
  DirTemporal();
  ~DirTemporal();
  DirTemporal(const DirTemporal&) = delete;
  DirTemporal& operator=(const DirTemporal&) = delete;
  const std::filesystem::path& ruta() const { return ruta_; }
  std::filesystem::path operator/(const std::string& nombre) const { return ruta_ / nombre; }

 private:
  std::filesystem::path ruta_;
};

// The environment of a test service: a secret, every outside service pointed at a closed local
// port, the store files in a temporary folder. `extra` overrides or adds variables; a variable
// set to the text "<unset>" is removed.
Entorno entorno_servicio(const DirTemporal& dir, const Entorno& extra = {});

class Servicio {
 public:
  explicit Servicio(const Entorno& extra = {});
  // With a caller-supplied command line (e.g. the binary under unshare).
  struct Orden {
    std::vector<std::string> argv;
  };
  explicit Servicio(Orden orden, const Entorno& extra);

  std::uint16_t puerto() const { return puerto_; }
  Proceso& proceso() { return *proceso_; }
  const DirTemporal& dir() const { return *dir_; }

 private:
  std::unique_ptr<DirTemporal> dir_;
  std::unique_ptr<Proceso> proceso_;
  std::uint16_t puerto_ = 0;
};

std::string binario();
// Is the machine without the secret files this test suite assumes absent?
bool sin_ficheros_de_secreto();

// Skips the calling test (or its fixture's SetUp) on a machine with one of those files: the
// service would read it instead of the test's secret. Every test of the real binary starts so.
#define APOYO_SIN_FICHEROS_DE_SECRETO()                                                        \
  do {                                                                                          \
    if (!::apoyo::sin_ficheros_de_secreto())                                                    \
      GTEST_SKIP() << "this machine has a secret file in /run/secrets or /opt/secrets";         \
  } while (0)

}  // namespace apoyo
