// Outgoing HTTP/1.1 over http and https (certificates verified), one fresh connection per
// request, with a total time limit that covers name lookup, connect, TLS, send and receive.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "marco/http.hpp"
#include "marco/resultado.hpp"
#include "marco/tarea.hpp"

namespace marco::cliente {

struct Solicitud {
  Metodo metodo = Metodo::get;
  std::string url;
  std::string cuerpo;
  std::string tipo_contenido;  // sent when not empty
  std::chrono::milliseconds limite{5000};
  std::size_t cuerpo_maximo = 8 * 1024 * 1024;  // a longer reply body is a failure (a head over
                                                // 8 KiB, a chunk line or trailer over 64 KiB too)
};

struct RespuestaHttp {
  unsigned estado = 0;
  std::string cuerpo;
};

// The reply whatever its status; a refusal text for a transport fault, the time limit, a URL
// that does not parse or a reply that is not HTTP.
Tarea<Resultado<RespuestaHttp>> pedir(Solicitud solicitud);

// Several requests at once, each with its own limit; the outcomes in the order of `solicitudes`,
// once the last one is in.
Tarea<std::vector<Resultado<RespuestaHttp>>> pedir_todas(std::vector<Solicitud> solicitudes);

}  // namespace marco::cliente
