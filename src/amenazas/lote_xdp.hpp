// Sensor records read straight from the request body into typed records, without building a
// generic JSON value: the intake's throughput depends on it (see bench/RESULTS.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace amenazas {

// What the registry keeps of one sensor record. The record also carries `proto` (text),
// `pkt_size` (u32), `iface` (text) and the optional `hmac` (text): they are checked for type
// and width like the others, then dropped, since nothing reads them (the hmac is not verified).
struct EventoXdp {
  std::uint64_t ts = 0;  // the sensor's own time unit
  std::uint32_t ip_desde = 0;  // src_ip: a slice of LoteXdp::ips
  std::uint32_t ip_largo = 0;
  std::uint16_t dst_port = 0;
  std::uint8_t tcp_flags = 0;
  std::uint8_t ttl = 0;
};

struct LoteXdp {
  std::string ips;  // every src_ip, back to back
  std::vector<EventoXdp> eventos;

  std::string_view ip(const EventoXdp& e) const { return std::string_view(ips).substr(e.ip_desde, e.ip_largo); }
  void anadir(std::uint64_t ts, std::string_view src_ip, std::uint16_t dst_port, std::uint8_t tcp_flags,
              std::uint8_t ttl);
};

struct LecturaLote {
  // The parser's description when the body is not well-formed JSON (or nests deeper than the
  // frame allows); the request is then refused like any malformed JSON body.
  std::optional<std::string> malformado;
  // Empty when the JSON holds no valid batch: a record that is invalid makes the whole batch
  // empty, as does an empty array.
  LoteXdp lote;
};

// The body is one record (an object) or an array of records, each an object or an array of
// the values in declared order. Record rules: the nine known keys, `hmac` optional, each of its
// JSON type and integer width; a known key given twice makes the record invalid; other keys
// are ignored.
LecturaLote leer_lote(std::string_view cuerpo);

// The same reading with the frame's own JSON parser alone. `leer_lote` runs a faster parser
// first and falls back to this one for any text the faster one refuses, so that refusals (and
// the few extensions the frame's parser accepts, such as a leading byte-order mark) are the
// frame's; the two must agree on every text the faster one accepts.
LecturaLote leer_lote_referencia(std::string_view cuerpo);

}  // namespace amenazas
