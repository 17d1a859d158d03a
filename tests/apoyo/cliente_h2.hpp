// An h2c client (prior knowledge) driven frame by frame through an nghttp2 client session, for
// what curl and nghttp cannot do: keep a request's body open, advertise a zero window, ping while
// replies wait, and see every RST_STREAM the server sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "apoyo/cliente.hpp"

struct nghttp2_session;

namespace apoyo {

class ClienteH2 {
 public:
  struct Opciones {
    std::uint32_t ventana = 65535;  // SETTINGS_INITIAL_WINDOW_SIZE this client grants the server
  };
  struct Stream {
    int estado = 0;
    std::map<std::string, std::string> cabeceras;  // of the reply
    std::string cuerpo;
    std::optional<std::uint32_t> rst;  // error code of a RST_STREAM from the server
    bool cerrado = false;              // closed, whatever the way
    std::size_t enviado = 0;           // body bytes sent so far
  };

  explicit ClienteH2(std::uint16_t puerto, const std::string& origen = "");
  ClienteH2(std::uint16_t puerto, const std::string& origen, Opciones opciones);
  ~ClienteH2();
  ClienteH2(const ClienteH2&) = delete;
  ClienteH2& operator=(const ClienteH2&) = delete;

  // Submits a request. Its body is `cuerpo`; with `terminar` false the stream stays open after it
  // (more with `continuar`). Gives the stream id.
  std::int32_t pedir(const std::string& metodo, const std::string& ruta, const Cabeceras& cabeceras = {},
                     const std::string& cuerpo = "", bool terminar = true);
  // The same with every field as given, pseudo-header fields included, in that order.
  std::int32_t pedir_crudo(const Cabeceras& campos, const std::string& cuerpo = "", bool terminar = true);
  void continuar(std::int32_t id, const std::string& mas, bool terminar);
  void ping();

  // Sends what is queued and reads what comes, until `listo()` holds (true), the time is up or
  // the server ends the connection (then `listo()` once more).
  bool correr(std::chrono::milliseconds tiempo, const std::function<bool()>& listo = {});

  const Stream& stream(std::int32_t id) { return streams_[id]; }
  const std::map<std::int32_t, Stream>& streams() const { return streams_; }
  bool cerrada() const { return cerrada_; }  // EOF, a socket error or a GOAWAY from the server

 private:
  struct Envio {
    std::string datos;
    std::size_t hecho = 0;
    bool terminar = true;
  };
  friend struct LlamadasH2;

  int fd_ = -1;
  nghttp2_session* sesion_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::map<std::int32_t, Envio> envios_;
  std::string salida_;
  bool cerrada_ = false;
};

}  // namespace apoyo
