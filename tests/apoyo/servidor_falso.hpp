// A stand-in for an outside HTTP service (reward engine, chain node JSON-RPC, proving service,
// chat-completions endpoint): a real HTTP/1.1 server on 127.0.0.1 that answers through a
// function and records what it was asked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace apoyo {

struct PeticionRecibida {
  std::string metodo;
  std::string objetivo;
  std::map<std::string, std::string> cabeceras;  // lower-case names
  std::string cuerpo;
};

struct Contestacion {
  int estado = 200;
  std::string cuerpo;
  std::string tipo = "application/json";
  std::chrono::milliseconds demora{0};  // wait before answering (ends early when the server stops)
};

class ServidorFalso {
 public:
  using Funcion = std::function<Contestacion(const PeticionRecibida&)>;

  explicit ServidorFalso(Funcion f);
  // On a fixed port of 127.0.0.1 (a service whose address is fixed); throws when it is taken.
  ServidorFalso(Funcion f, std::uint16_t puerto);
  ~ServidorFalso();
  ServidorFalso(const ServidorFalso&) = delete;
  ServidorFalso& operator=(const ServidorFalso&) = delete;

  std::uint16_t puerto() const { return puerto_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(puerto_); }
  std::vector<PeticionRecibida> recibidas();
  void cambiar(Funcion f);

 private:
  void aceptar();
  void atender(int fd);

  Funcion funcion_;
  int escucha_ = -1;
  std::uint16_t puerto_ = 0;
  std::atomic<bool> parar_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<PeticionRecibida> recibidas_;
  std::vector<int> conexiones_;
  std::vector<std::thread> hilos_;
  std::thread aceptador_;
};

}  // namespace apoyo
