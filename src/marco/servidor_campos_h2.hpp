// Frame-internal: the checks an HTTP/2 request's fields must pass (RFC 9113 §8.2 and §8.3), made
// here rather than by nghttp2 so that each field is looked at once, by the code that also reads
// it. A request that fails them is malformed: its stream is reset with PROTOCOL_ERROR.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "marco/http.hpp"

namespace marco::conexion {

// What a field is to the reader of a request head.
enum class CampoH2 : std::uint8_t { malformado, metodo, camino, esquema, autoridad, tipo, otro };

// What a field's bytes alone say of it: its kind, and the marks it leaves on its head. Where the
// field stands and how often it comes are judged by CamposH2::aplicar, against the head so far.
struct ClaseCampo {
  CampoH2 tipo = CampoH2::malformado;
  bool pseudo = false;
  bool largo = false;         // content-length: its number is read where it stands
  std::uint16_t una_vez = 0;  // a mark the head may receive once
  std::uint16_t marcas = 0;   // further marks
  Metodo metodo = Metodo::otro;  // of a :method field
};

class CamposH2 {
 public:
  // The checks of a field's bytes (`nombre_valido`: those of the name are known to pass).
  static ClaseCampo clasificar(std::string_view nombre, std::string_view valor, bool nombre_valido = false);
  // The same for a :path field, which every request carries with its own value.
  static ClaseCampo clasificar_camino(std::string_view valor);

  // The field in its place in the head (`remolque`: in its trailers). A valid content-length goes
  // to `largo`.
  CampoH2 aplicar(const ClaseCampo& c, std::string_view valor, bool remolque, std::optional<std::uint64_t>& largo) {
    if (c.tipo == CampoH2::malformado) return CampoH2::malformado;
    if (c.pseudo) {
      if (remolque || (vistos_ & kRegular)) return CampoH2::malformado;
    } else {
      vistos_ |= kRegular;
    }
    if (vistos_ & c.una_vez) return CampoH2::malformado;
    vistos_ |= c.una_vez | c.marcas;
    if (c.largo) return leer_largo(valor, largo) ? c.tipo : CampoH2::malformado;
    return c.tipo;
  }

  // Once the head has ended: the pseudo-header fields a request needs are there.
  bool cabeza_completa() const;

  static constexpr std::uint16_t kRegular = 1 << 5;  // a regular field came: no pseudo-header field may follow

 private:
  static bool leer_largo(std::string_view valor, std::optional<std::uint64_t>& largo);
  std::uint16_t vistos_ = 0;
};

// Fields of one connection whose bytes were checked, by the buffers nghttp2 hands them in: a
// field its HPACK table holds (or the static table) arrives in the same two buffers every time,
// so most fields of a busy connection have their bytes checked once. Each remembered pair keeps a
// reference to its buffers, so that an address is never reused for other bytes while it is
// remembered; only short fields are kept, so what one connection holds this way stays small.
class CamposConocidos {
 public:
  CamposConocidos() = default;
  CamposConocidos(const CamposConocidos&) = delete;
  CamposConocidos& operator=(const CamposConocidos&) = delete;
  ~CamposConocidos();

  // What is remembered of a field: its class and its size (name and value bytes), so that a
  // known field's bytes need not be read at all where its class says enough.
  struct Campo {
    ClaseCampo clase;
    std::uint16_t bytes = 0;
  };

  const Campo* buscar(const nghttp2_rcbuf* nombre, const nghttp2_rcbuf* valor) const {
    const Par* p = &pares_[2 * conjunto(valor)];
    if (p[0].valor == valor && p[0].nombre == nombre) return &p[0].campo;
    if (p[1].valor == valor && p[1].nombre == nombre) return &p[1].campo;
    return nullptr;
  }
  void anotar(nghttp2_rcbuf* nombre, nghttp2_rcbuf* valor, const ClaseCampo& clase, std::size_t bytes);

  static constexpr std::size_t kLargoMaximo = 256;  // name and value bytes of a remembered field

 private:
  struct Par {
    nghttp2_rcbuf* nombre = nullptr;
    nghttp2_rcbuf* valor = nullptr;
    Campo campo;
  };
  // Two ways per set, the newest first: the few fields a client repeats seldom evict each other.
  static constexpr std::size_t kConjuntos = 16, kPares = 2 * kConjuntos;
  static std::size_t conjunto(const nghttp2_rcbuf* v) {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(v) * 0x9E3779B97F4A7C15ULL) >> 60);
  }
  std::array<Par, kPares> pares_{};
};

}  // namespace marco::conexion
