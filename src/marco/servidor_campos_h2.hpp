// Frame-internal: the checks an HTTP/2 request's fields must pass (RFC 9113 §8.2 and §8.3), made
// here rather than by nghttp2 so that each field is looked at once, by the code that also reads
// it. A request that fails them is malformed: its stream is reset with PROTOCOL_ERROR.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace marco::conexion {

class CamposH2 {
 public:
  // One field of the request's head (`remolque`: of its trailers). False: the request is
  // malformed. A valid content-length goes to `largo`.
  bool campo(std::string_view nombre, std::string_view valor, bool remolque, std::optional<std::uint64_t>& largo);
  // Once the head has ended: the pseudo-header fields a request needs are there.
  bool cabeza_completa() const;

 private:
  std::uint16_t vistos_ = 0;
};

}  // namespace marco::conexion
