// HTTP/1.1 on loopback for the demo network: small servers bound to 127.0.0.1 (the stand-ins
// of the outside services) and one-request clients that bind a chosen 127.x.y.z source
// address, since the service's limiter counts per client address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace demo {

template <class T = void>
using Tarea = boost::asio::awaitable<T>;

struct Peticion {
  std::string metodo;
  std::string objetivo;
  std::map<std::string, std::string> cabeceras;  // lower-case names
  std::string cuerpo;
};

struct Respuesta {
  unsigned estado = 200;
  std::string cuerpo;
  std::string tipo = "application/json";
};

// A handler is a plain function that returns the coroutine producing the reply (never a
// coroutine lambda itself).
using Manejador = std::function<Tarea<Respuesta>(Peticion)>;

// Binds 127.0.0.1:puerto and serves keep-alive HTTP/1.1 on `ioc`; throws when the port is taken.
void servir(boost::asio::io_context& ioc, std::uint16_t puerto, Manejador manejador);

// Wraps a synchronous handler.
Manejador sincrono(std::function<Respuesta(const Peticion&)> f);

struct Recibida {
  unsigned estado = 0;
  std::string cuerpo;
};

using Cabeceras = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection from `origen` to 127.0.0.1:puerto; nothing on any
// transport fault or when `limite` passes.
Tarea<std::optional<Recibida>> pedir(std::string origen, std::uint16_t puerto, std::string metodo,
                                     std::string objetivo, std::string cuerpo = "", Cabeceras cabeceras = {},
                                     std::chrono::milliseconds limite = std::chrono::seconds(10));

// Suspends the calling coroutine.
Tarea<void> dormir(std::chrono::steady_clock::duration d);

}  // namespace demo
