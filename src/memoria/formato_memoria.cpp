// The memory file is read with Boost.JSON's event parser rather than the service's usual JSON
// reader: a memory of 100,000 records is about 45 MB of text, which the event parser turns into
// records several times faster (bench/memoria_bench.cpp), and start-up waits for it.
// Boost.JSON itself is compiled once for the program, in marco/json_boost.cpp.
#include "memoria/formato_memoria.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <limits>

#include "marco/json.hpp"
#include "marco/json_eventos.hpp"

namespace memoria_onchain {

namespace bj = boost::json;

namespace {

enum Campo : int {
  kAltura,
  kMomento,
  kObservacion,
  kHerramienta,
  kRazon,
  kEjecutada,
  kHash,
  kTxid,
  kDesconocido,
};

constexpr unsigned kRequeridos = (1u << kAltura) | (1u << kMomento) | (1u << kObservacion) | (1u << kRazon) |
                                 (1u << kEjecutada) | (1u << kHash);

static_assert(kCamposDecision.N == kDesconocido);

Campo campo_de(std::string_view k) {
  for (int i = 0; i < kDesconocido; ++i)
    if (k == kCamposDecision.nombres[i]) return static_cast<Campo>(i);
  return kDesconocido;
}

// Events of the parser folded straight into records. Depth 1 is the list, depth 2 a record's
// members; anything deeper belongs to an unknown member and is skipped. Returning false stops
// the parse: the whole file is refused.
class Lector : public marco::json::SinLimitesDeTamano {
 public:

  Decisiones decisiones;
  bool roto = false;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code& ec) {
    if (prof_ == 1 || (prof_ == 2 && campo_ != kDesconocido)) return fallo(ec);
    ++prof_;
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    --prof_;
    return true;
  }

  bool on_object_begin(bj::error_code& ec) {
    if (prof_ == 0 || (prof_ == 2 && campo_ != kDesconocido)) return fallo(ec);
    if (prof_ == 1) {
      actual_ = DecisionSellada{};
      vistos_ = 0;
    }
    ++prof_;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code& ec) {
    if (prof_ == 2) {
      if ((vistos_ & kRequeridos) != kRequeridos) return fallo(ec);
      decisiones.push_back(std::move(actual_));
    }
    --prof_;
    return true;
  }

  bool on_key_part(std::string_view s, std::size_t, bj::error_code&) {
    if (prof_ == 2) clave_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, bj::error_code& ec) {
    if (prof_ != 2) return true;
    std::string_view k = s;
    if (!clave_.empty()) {
      clave_.append(s);
      k = clave_;
    }
    campo_ = campo_de(k);
    clave_.clear();
    if (campo_ == kDesconocido) return true;
    const unsigned bit = 1u << campo_;
    if (vistos_ & bit) return fallo(ec);  // a known member twice
    vistos_ |= bit;
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t, bj::error_code&) {
    if (prof_ == 2 && campo_ != kDesconocido) texto_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, bj::error_code& ec) {
    if (prof_ != 2) return suelto(ec);
    if (campo_ == kDesconocido) return true;
    std::string v;
    if (texto_.empty()) {
      v.assign(s);
    } else {
      texto_.append(s);
      v = std::move(texto_);
      texto_.clear();
    }
    switch (campo_) {
      case kObservacion: actual_.observacion = std::move(v); return true;
      case kHerramienta: actual_.herramienta = std::move(v); return true;
      case kRazon: actual_.razon = std::move(v); return true;
      case kHash: actual_.hash = std::move(v); return true;
      case kTxid: actual_.txid = std::move(v); return true;
      default: return fallo(ec);
    }
  }

  bool on_number_part(std::string_view, bj::error_code&) { return true; }
  // Every integer that fits in 64 signed bits arrives here, non-negative ones included.
  bool on_int64(std::int64_t n, std::string_view, bj::error_code& ec) {
    if (prof_ != 2) return suelto(ec);
    switch (campo_) {
      case kAltura:
        if (n < 0) return fallo(ec);
        actual_.altura = static_cast<std::uint64_t>(n);
        return true;
      case kMomento: actual_.momento = n; return true;
      case kDesconocido: return true;
      default: return fallo(ec);
    }
  }
  // Only integers above the signed 64-bit range arrive here.
  bool on_uint64(std::uint64_t n, std::string_view, bj::error_code& ec) {
    if (prof_ != 2) return suelto(ec);
    if (campo_ == kAltura) {
      actual_.altura = n;
      return true;
    }
    return campo_ == kDesconocido || fallo(ec);
  }
  // Fractions, exponents and integers beyond 64 bits: no known member takes them.
  bool on_double(double, std::string_view, bj::error_code& ec) {
    if (prof_ != 2) return suelto(ec);
    return campo_ == kDesconocido || fallo(ec);
  }
  bool on_bool(bool b, bj::error_code& ec) {
    if (prof_ != 2) return suelto(ec);
    if (campo_ == kEjecutada) {
      actual_.ejecutada = b;
      return true;
    }
    return campo_ == kDesconocido || fallo(ec);
  }
  bool on_null(bj::error_code& ec) {
    if (prof_ != 2) return suelto(ec);
    if (campo_ == kHerramienta) {
      actual_.herramienta.reset();
      return true;
    }
    if (campo_ == kTxid) {
      actual_.txid.reset();
      return true;
    }
    return campo_ == kDesconocido || fallo(ec);
  }
  bool on_comment_part(std::string_view, bj::error_code& ec) { return fallo(ec); }
  bool on_comment(std::string_view, bj::error_code& ec) { return fallo(ec); }

 private:
  bool fallo(bj::error_code& ec) {
    roto = true;
    ec = bj::error::syntax;
    return false;
  }
  // A scalar outside a record's members: inside an unknown member it is skipped; as the whole
  // document or as a list element it refuses the file.
  bool suelto(bj::error_code& ec) { return prof_ > 2 || fallo(ec); }

  int prof_ = 0;
  Campo campo_ = kDesconocido;
  unsigned vistos_ = 0;
  DecisionSellada actual_;
  std::string clave_, texto_;
};

}  // namespace

std::optional<Decisiones> leer_memoria(std::string_view texto) {
  bj::parse_options opciones;
  opciones.max_depth = marco::json::kProfundidadMaxima;
  bj::basic_parser<Lector> p(opciones);
  bj::error_code ec;
  const std::size_t n = p.write_some(false, texto.data(), texto.size(), ec);
  if (ec || p.handler().roto || !p.done() || n != texto.size()) return std::nullopt;
  return std::move(p.handler().decisiones);
}

std::string escribir_memoria(const Decisiones& d) {
  std::string s;
  std::size_t estimado = 2;
  for (const auto& r : d)
    estimado += 160 + r.observacion.size() + r.razon.size() + r.hash.size() +
                (r.herramienta ? r.herramienta->size() : 0) + (r.txid ? r.txid->size() : 0);
  s.reserve(estimado);
  marco::json::Arreglo lista(s);
  for (const DecisionSellada& r : d) {
    lista.siguiente();
    marco::json::Objeto o(s, kCamposDecision.declarado());
    marco::json::escribir_declarado<kCamposDecision>(o, r);
    o.cerrar();
  }
  lista.cerrar();
  return s;
}

}  // namespace memoria_onchain
