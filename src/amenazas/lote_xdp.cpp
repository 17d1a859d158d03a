#include "amenazas/lote_xdp.hpp"

#include <limits>

#include "marco/json_reglas.hpp"

namespace amenazas {

void LoteXdp::anadir(std::uint64_t ts, std::string_view src_ip, std::uint16_t dst_port, std::uint8_t tcp_flags,
                     std::uint8_t ttl) {
  EventoXdp e;
  e.ts = ts;
  e.ip_desde = static_cast<std::uint32_t>(ips.size());
  e.ip_largo = static_cast<std::uint32_t>(src_ip.size());
  e.dst_port = dst_port;
  e.tcp_flags = tcp_flags;
  e.ttl = ttl;
  ips.append(src_ip);
  eventos.push_back(e);
}

namespace {

// Field indices in declared order.
enum Campo : int { kTs, kSrcIp, kDstPort, kProto, kTcpFlags, kPktSize, kTtl, kIface, kHmac, kCampos, kOtro = -1 };
constexpr unsigned kObligatorios = (1u << kCampos) - 1 - (1u << kHmac);
constexpr std::uint64_t kMaximo[kCampos] = {
    std::numeric_limits<std::uint64_t>::max(), 0, 65535, 0, 255, std::numeric_limits<std::uint32_t>::max(), 255, 0, 0};
constexpr bool kEsTexto[kCampos] = {false, true, false, true, false, false, false, true, true};

int campo_de(std::string_view k) {
  switch (k.size()) {
    case 2: return k == "ts" ? kTs : kOtro;
    case 3: return k == "ttl" ? kTtl : kOtro;
    case 4: return k == "hmac" ? kHmac : kOtro;
    case 5: return k == "proto" ? kProto : k == "iface" ? kIface : kOtro;
    case 6: return k == "src_ip" ? kSrcIp : kOtro;
    case 8: return k == "dst_port" ? kDstPort : k == "pkt_size" ? kPktSize : kOtro;
    case 9: return k == "tcp_flags" ? kTcpFlags : kOtro;
    default: return kOtro;
  }
}

// The record rules over a stream of parse events, whichever parser produces them. `prof_`
// counts the open arrays and objects. A record is the top-level object, or an element (object
// or array) of the top-level array; its members sit at depth `prof_registro_`. Anything nested
// inside a member is skipped (unknown key) or makes the record invalid. After the first invalid
// record the batch is lost, but the parser still reads the text to its end: a syntax fault
// anywhere is a different refusal.
class Reglas {
 public:
  explicit Reglas(LoteXdp& lote) : lote_(lote) {}

  // The parse events (marco/json_reglas.hpp).
  void texto(std::string_view s) { valor(Tipo::texto, 0, s); }
  void sin_signo(std::uint64_t n) { valor(Tipo::entero, n); }
  // "-0" reads as 0, as in the frame's reader.
  void con_signo(std::int64_t n) {
    if (n < 0) valor(Tipo::otro);
    else valor(Tipo::entero, 0);
  }
  void real(double) { valor(Tipo::otro); }
  void booleano(bool) { valor(Tipo::otro); }
  void nulo() { valor(Tipo::otro); }

  void clave(std::string_view k) {
    if (!valido_ || prof_registro_ == 0 || prof_ != prof_registro_) return;
    campo_ = campo_de(k);
    if (campo_ != kOtro) {
      if (vistos_ & (1u << campo_)) valido_ = false;  // a known key given twice
      vistos_ |= 1u << campo_;
    }
  }

  void abrir(bool arreglo) {
    if (valido_) {
      if (prof_ == 0 && arreglo) {
        lote_arreglo_ = true;
      } else if (prof_ == 0 || (prof_ == 1 && lote_arreglo_)) {
        prof_registro_ = prof_ + 1;
        arreglo_registro_ = arreglo;
        vistos_ = 0;
        indice_ = 0;
        campo_ = kOtro;
      } else if (prof_registro_ != 0 && prof_ == prof_registro_) {
        valor(Tipo::otro);  // a nested value as a member
      }
    }
    ++prof_;
  }

  void cerrar() {
    if (valido_ && prof_registro_ != 0 && prof_ == prof_registro_) {
      if ((vistos_ & kObligatorios) != kObligatorios) valido_ = false;
      else lote_.anadir(ts_, ip_, dst_port_, tcp_flags_, ttl_);
      prof_registro_ = 0;
    }
    --prof_;
  }

  bool valido() const { return valido_; }

 private:
  enum class Tipo { entero, texto, otro };

  // A scalar value (Tipo::otro also stands for a nested value) at the current depth.
  void valor(Tipo tipo, std::uint64_t n = 0, std::string_view texto = {}) {
    if (!valido_) return;
    if (prof_registro_ == 0 || prof_ != prof_registro_) {
      // Inside a skipped member, or a scalar where a record was expected.
      if (prof_ == 0 || (prof_ == 1 && lote_arreglo_)) valido_ = false;
      return;
    }
    int campo = campo_;
    if (arreglo_registro_) {
      if (indice_ >= kCampos) {  // more values than fields
        valido_ = false;
        return;
      }
      campo = static_cast<int>(indice_++);
      vistos_ |= 1u << campo;
    }
    if (campo == kOtro) return;  // unknown key: ignored
    if (kEsTexto[campo]) {
      if (tipo != Tipo::texto) valido_ = false;
      else if (campo == kSrcIp) ip_.assign(texto);
      return;
    }
    if (tipo != Tipo::entero || n > kMaximo[campo]) {
      valido_ = false;
      return;
    }
    switch (campo) {
      case kTs: ts_ = n; break;
      case kDstPort: dst_port_ = static_cast<std::uint16_t>(n); break;
      case kTcpFlags: tcp_flags_ = static_cast<std::uint8_t>(n); break;
      case kTtl: ttl_ = static_cast<std::uint8_t>(n); break;
      default: break;  // pkt_size: width checked, value unused
    }
  }

  LoteXdp& lote_;
  std::size_t prof_ = 0;
  bool lote_arreglo_ = false;
  bool valido_ = true;
  // The record being read.
  std::size_t prof_registro_ = 0;  // 0: not inside a record
  bool arreglo_registro_ = false;
  unsigned vistos_ = 0;
  std::size_t indice_ = 0;
  int campo_ = kOtro;
  std::string ip_;
  std::uint64_t ts_ = 0;
  std::uint16_t dst_port_ = 0;
  std::uint8_t tcp_flags_ = 0;
  std::uint8_t ttl_ = 0;
};

void preparar(LoteXdp& lote, std::size_t bytes) {
  lote.eventos.reserve(bytes / 96);
  lote.ips.reserve(bytes / 8);
}

}  // namespace

LecturaLote leer_lote_referencia(std::string_view cuerpo) {
  LecturaLote r;
  // Slices are 32-bit; the frame refuses bodies above 2 MiB long before this.
  if (cuerpo.size() > std::numeric_limits<std::uint32_t>::max()) return r;
  Reglas reglas(r.lote);
  std::string error;
  if (!marco::json::recorrer_sax(cuerpo, reglas, error)) {
    r.malformado = std::move(error);
    r.lote = {};
  } else if (!reglas.valido()) {
    r.lote = {};
  }
  return r;
}

// Boost.JSON's push parser, two to three times faster than the frame's on sensor batches. It
// answers only for well-formed text it reads whole; anything else is read again by the frame's,
// so refusals and acceptance stay those of the frame.
LecturaLote leer_lote(std::string_view cuerpo) {
  LecturaLote r;
  if (cuerpo.size() > std::numeric_limits<std::uint32_t>::max()) return r;
  preparar(r.lote, cuerpo.size());
  Reglas reglas(r.lote);
  if (!marco::json::recorrer_boost(cuerpo, reglas)) return leer_lote_referencia(cuerpo);
  if (!reglas.valido()) r.lote = {};
  return r;
}

}  // namespace amenazas
