/*
 * Connects a blocking WebSocket client to a node's /ws from a given source address and prints each
 * frame as the line linea builds. Each attempt makes its own io_context and socket. On any
 * exception it waits 2 s and tries again, blocking the calling thread the whole time.
 */
#include "ws_cliente.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "red.hpp"

namespace demo::ws_cliente {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

std::string linea(const std::string& mensaje) {
  const auto m = json::parse(mensaje, nullptr, false);
  // Messages that are not JSON, or have no string tipo, are printed as they came.
  if (!m.is_object() || !m.contains("tipo") || !m["tipo"].is_string()) return "[ws] " + mensaje;
  const std::string tipo = m["tipo"].get<std::string>();
  if (tipo == "conectado") return "[ws] conectado: " + m.value("nota", std::string());
  if (tipo == "retraso") return "[ws] retraso: " + std::to_string(m.value("mensajes_perdidos", 0)) + " mensajes perdidos";
  const std::string hex = m.value("hex", std::string());
  // Other types show their byte count and at most 32 hex characters, with an ellipsis when the hex
  // is longer; "tx" gets padding so its columns line up.
  std::string l = "[ws] " + tipo + (tipo == "tx" ? "     " : " ") + std::to_string(m.value("bytes", 0)) + " bytes  " +
                  hex.substr(0, 32) + (hex.size() > 32 ? "…" : "");
  return l;
}

void ejecutar(std::uint16_t puerto, const std::string& origen) {
  bool avisado = false;
  for (;;) {
    try {
      asio::io_context ioc;
      websocket::stream<tcp::socket> ws(ioc);
      auto& s = ws.next_layer();
      s.open(tcp::v4());
      // Port 0 lets the system pick the local port while the node sees the connection come from
      // the given source address.
      s.bind(tcp::endpoint(asio::ip::make_address_v4(origen), 0));
      s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), puerto));
      ws.handshake("127.0.0.1:" + std::to_string(puerto), "/ws");
      // The warning flag resets after each successful handshake, so a later loss of connection is
      // reported once more.
      avisado = false;
      beast::flat_buffer buffer;
      for (;;) {
        ws.read(buffer);
        anunciar(linea(beast::buffers_to_string(buffer.data())));
        buffer.consume(buffer.size());
      }
    } catch (const std::exception& e) {
      if (!avisado) anunciar(std::string("[ws] sin conexion con :") + std::to_string(puerto) + "/ws (" + e.what() + "); reintento cada 2 s");
      avisado = true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

}  // namespace demo::ws_cliente
