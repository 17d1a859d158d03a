#include "amenazas/lote_xdp.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "marco/json.hpp"
#include "marco/json_eventos.hpp"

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

  void clave(std::string_view k) {
    if (!valido_ || prof_registro_ == 0 || prof_ != prof_registro_) return;
    campo_ = campo_de(k);
    if (campo_ != kOtro) {
      if (vistos_ & (1u << campo_)) valido_ = false;  // a known key given twice
      vistos_ |= 1u << campo_;
    }
  }

  // False when the nesting goes deeper than the frame's reader allows (same limit, same text).
  bool abrir(bool arreglo) {
    if (!marco::json::cabe_otro_nivel(prof_)) {
      error_ = marco::json::fallo_profundidad();
      return false;
    }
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
    return true;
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
  std::string& error() { return error_; }

 private:
  LoteXdp& lote_;
  std::size_t prof_ = 0;
  bool lote_arreglo_ = false;
  bool valido_ = true;
  std::string error_;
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

// ---------------------------------------------------------------------------------------------
// The frame's parser (nlohmann), through its SAX interface: the reference, and the one that
// describes a fault exactly as every other JSON route does.

using Json = nlohmann::json;

class SaxNlohmann {
 public:
  explicit SaxNlohmann(Reglas& r) : r_(r) {}

  bool null() { return otro(); }
  bool boolean(bool) { return otro(); }
  bool number_integer(Json::number_integer_t n) {
    // Only negative integers come here, and "-0", which reads as 0 as in the frame's reader.
    if (n < 0) return otro();
    r_.valor(Reglas::Tipo::entero, static_cast<std::uint64_t>(n));
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    r_.valor(Reglas::Tipo::entero, n);
    return true;
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return otro(); }
  bool string(Json::string_t& s) {
    r_.valor(Reglas::Tipo::texto, 0, s);
    return true;
  }
  bool binary(Json::binary_t&) { return false; }  // never produced by the JSON reader
  bool start_object(std::size_t) { return r_.abrir(false); }
  bool start_array(std::size_t) { return r_.abrir(true); }
  bool end_object() {
    r_.cerrar();
    return true;
  }
  bool end_array() {
    r_.cerrar();
    return true;
  }
  bool key(Json::string_t& k) {
    r_.clave(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (r_.error().empty()) {
      std::string_view texto = ex.what();
      // Drop the library's "[json.exception.parse_error.101] " tag, as the frame does.
      if (!texto.empty() && texto.front() == '[') {
        if (auto fin = texto.find("] "); fin != std::string_view::npos) texto.remove_prefix(fin + 2);
      }
      r_.error() = texto;
    }
    return false;
  }

 private:
  bool otro() {
    r_.valor(Reglas::Tipo::otro);
    return true;
  }
  Reglas& r_;
};

// ---------------------------------------------------------------------------------------------
// Boost.JSON's push parser: two to three times faster than the above on sensor batches. It
// answers only for well-formed text it accepts; anything it refuses is read again by the
// reference, so refusals and acceptance stay those of the frame.

namespace bj = boost::json;

class ManejadorBoost : public marco::json::SinLimitesDeTamano {
 public:
  explicit ManejadorBoost(Reglas& r) : r_(r) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code& ec) { return abrir(true, ec); }
  bool on_array_end(std::size_t, bj::error_code&) {
    r_.cerrar();
    return true;
  }
  bool on_object_begin(bj::error_code& ec) { return abrir(false, ec); }
  bool on_object_end(std::size_t, bj::error_code&) {
    r_.cerrar();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    partes_.parte(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    r_.valor(Reglas::Tipo::texto, 0, completo(s));
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    partes_.parte(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    r_.clave(completo(s));
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    if (i < 0) r_.valor(Reglas::Tipo::otro);
    else r_.valor(Reglas::Tipo::entero, static_cast<std::uint64_t>(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    r_.valor(Reglas::Tipo::entero, u);
    return true;
  }
  bool on_double(double d, bj::string_view, bj::error_code& ec) {
    if (!std::isfinite(d)) {  // the frame's parser refuses numbers out of range
      ec = bj::error::exponent_overflow;
      return false;
    }
    return otro();
  }
  bool on_bool(bool, bj::error_code&) { return otro(); }
  bool on_null(bj::error_code&) { return otro(); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool otro() {
    r_.valor(Reglas::Tipo::otro);
    return true;
  }
  bool abrir(bool arreglo, bj::error_code& ec) {
    if (r_.abrir(arreglo)) return true;
    ec = bj::error::too_deep;
    return false;
  }
  std::string_view completo(bj::string_view ultimo) { return partes_.completo(ultimo); }

  Reglas& r_;
  marco::json::TextoEnPartes partes_;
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
  SaxNlohmann sax(reglas);
  const bool ok = Json::sax_parse(cuerpo.begin(), cuerpo.end(), &sax, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    r.malformado = reglas.error().empty() ? std::string("invalid JSON") : std::move(reglas.error());
    r.lote = {};
  } else if (!reglas.valido()) {
    r.lote = {};
  }
  return r;
}

LecturaLote leer_lote(std::string_view cuerpo) {
  LecturaLote r;
  if (cuerpo.size() > std::numeric_limits<std::uint32_t>::max()) return r;
  preparar(r.lote, cuerpo.size());
  Reglas reglas(r.lote);
  bj::parse_options opciones;  // strict JSON: no comments, no trailing commas, valid UTF-8 only
  opciones.max_depth = marco::json::kProfundidadMaxima + 1;  // the rules refuse deeper first
  bj::basic_parser<ManejadorBoost> p(opciones, reglas);
  bj::error_code ec;
  const std::size_t leidos = p.write_some(false, cuerpo.data(), cuerpo.size(), ec);
  if (ec || !p.done() || leidos != cuerpo.size()) return leer_lote_referencia(cuerpo);
  if (!reglas.valido()) r.lote = {};
  return r;
}

}  // namespace amenazas
