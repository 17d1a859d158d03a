// Test clients: HTTP/1.1 from a chosen 127.x.y.z source address, raw bytes, and h2c via curl.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace apoyo {

struct Recibida {
  int estado = 0;
  std::map<std::string, std::string> cabeceras;  // lower-case names
  std::string cuerpo;

  nlohmann::json json() const { return nlohmann::json::parse(cuerpo); }
  std::string cabecera(const std::string& n) const {
    auto it = cabeceras.find(n);
    return it == cabeceras.end() ? std::string() : it->second;
  }
};

using Cabeceras = std::vector<std::pair<std::string, std::string>>;

// A loopback address no other call of this process has used: the limiter counts per address.
std::string origen_nuevo();

// One request on a new connection. `origen` empty: a fresh address per call.
Recibida pedir(std::uint16_t puerto, const std::string& metodo, const std::string& ruta,
               const std::string& cuerpo = "", const Cabeceras& cabeceras = {}, std::string origen = "");
// POST with Content-Type: application/json.
Recibida post_json(std::uint16_t puerto, const std::string& ruta, const std::string& cuerpo, std::string origen = "");
Recibida get(std::uint16_t puerto, const std::string& ruta, std::string origen = "");

// A loopback port free at the time of the call, for an outside program the test starts.
std::uint16_t puerto_libre();

// A TCP socket (blocking, TCP_NODELAY) from `origen` (empty: a fresh address) to 127.0.0.1:puerto.
int conectar_desde(std::uint16_t puerto, const std::string& origen);

// A raw TCP connection: write bytes, read what comes back.
class Conexion {
 public:
  Conexion(std::uint16_t puerto, const std::string& origen = "");
  ~Conexion();
  Conexion(const Conexion&) = delete;
  Conexion& operator=(const Conexion&) = delete;

  bool enviar(const std::string& bytes);
  // Reads one HTTP/1.1 response (head and body; none after HEAD).
  std::optional<Recibida> leer_respuesta(std::chrono::milliseconds limite = std::chrono::seconds(10),
                                         bool a_head = false);
  // True when the peer closed the connection within `limite` (reads and drops anything else).
  bool cerrada_por_el_otro(std::chrono::milliseconds limite);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pendiente_;
};

// Several GETs pipelined on one connection, written at once: their statuses in order.
std::vector<int> rafaga(std::uint16_t puerto, const std::vector<std::string>& rutas, const std::string& origen);

// curl --http2-prior-knowledge: status, headers and body.
Recibida pedir_h2(std::uint16_t puerto, const std::string& metodo, const std::string& ruta,
                  const std::string& cuerpo = "", const Cabeceras& cabeceras = {}, std::string origen = "");

// Several GETs multiplexed over one h2c connection from 127.0.0.1 (one nghttp run): their
// statuses in request order.
std::vector<int> rafaga_h2(std::uint16_t puerto, const std::vector<std::string>& rutas);

}  // namespace apoyo
