// A child process for black-box tests: its own environment, stdout and stderr captured, killed
// when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace apoyo {

using Entorno = std::map<std::string, std::string>;

class Proceso {
 public:
  // argv[0] is the program path. The environment is exactly `entorno` (nothing inherited).
  Proceso(std::vector<std::string> argv, Entorno entorno);
  ~Proceso();
  Proceso(const Proceso&) = delete;
  Proceso& operator=(const Proceso&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until a whole line of standard output contains `texto`; gives that line.
  std::optional<std::string> esperar_linea(const std::string& texto, std::chrono::milliseconds limite);
  // Waits until standard error contains `texto`.
  bool esperar_error(const std::string& texto, std::chrono::milliseconds limite);
  std::string salida();
  std::string errores();

  // The exit status (or 128 + signal) once the process ended within `limite`.
  std::optional<int> esperar_fin(std::chrono::milliseconds limite);
  void senal(int s);
  // After the process ended: waits until all its output has been read.
  void esperar_lectores();

 private:
  void leer(int fd, std::string& destino);

  pid_t pid_ = -1;
  std::optional<int> estado_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string salida_, errores_;
  std::thread hilo_salida_, hilo_errores_;
};

}  // namespace apoyo
