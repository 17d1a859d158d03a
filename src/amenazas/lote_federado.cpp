#include "amenazas/lote_federado.hpp"

#include <array>
#include <limits>
#include <type_traits>
#include <vector>

#include "amenazas/sax.hpp"
#include "marco/hash_texto.hpp"

namespace federacion {

namespace {

namespace mj = marco::json;
using amenazas::Nombre;
using amenazas::sax::Escalar;
using Tipo = Escalar::Tipo;

enum : int { kNodo, kAmenazas };
enum : int { kIp, kClasificacion, kSondeos, kPuertos, kFlags, kTtl, kSo, kVistoEn, kPrimer, kUltimo };
constexpr std::string_view kCamposLote[] = {"nodo", "amenazas"};
constexpr std::string_view kCamposRegistro[] = {"ip",       "clasificacion", "sondeos",      "puertos",     "flags_tcp",
                                                "ttl",      "so_probable",   "visto_en",     "primer_visto", "ultimo_visto"};

template <std::size_t N>
int campo_de(std::string_view k, const std::string_view (&campos)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (campos[i] == k) return static_cast<int>(i);
  return -1;
}

mj::Error tipo_invalido(const mj::Json& v, std::string_view esperado) {
  return mj::error_en("invalid type: " + mj::describir(v) + ", expected " + std::string(esperado));
}
mj::Json contenedor(bool arreglo) { return arreglo ? mj::Json::array() : mj::Json::object(); }

// A scalar into a field, with the frame's conversion (and its fault text) for anything but the
// plain case.
template <class T>
mj::Error leer(const Escalar& e, T& destino) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (e.tipo == Tipo::texto) {
      destino.assign(e.s);
      return std::nullopt;
    }
  } else {
    if (e.tipo == Tipo::sin_signo && e.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      destino = static_cast<T>(e.u);
      return std::nullopt;
    }
  }
  return mj::convertir(e.json(), destino);
}

// What one record (the batch, or one of its threats) has shown, for the record reader's verdict
// when it closes: a known key given twice; in array form, more values than fields; the fault of
// the first field in declared order; the first missing field.
template <std::size_t N>
class Veredicto {
 public:
  explicit Veredicto(const std::string_view (&campos)[N], std::string_view tipo) : campos_(campos), tipo_(tipo) {}

  void abrir(bool arreglo) {
    arreglo_ = arreglo;
    vistos_ = repetidos_ = 0;
    valores_ = 0;
    campo_ = -1;
    con_error_ = -1;
  }
  void clave(std::string_view k) {
    campo_ = campo_de(k, campos_);
    if (campo_ < 0) return;
    const std::uint32_t bit = 1u << campo_;
    if (vistos_ & bit) {
      repetidos_ |= bit;
      campo_ = -1;  // refused as given twice: the value is not read
    }
    vistos_ |= bit;
  }
  // The field the next value belongs to; -1 when no field reads it.
  int siguiente() {
    if (!arreglo_) return campo_;
    const std::size_t i = valores_++;
    if (i >= N) return -1;
    vistos_ |= 1u << i;
    return static_cast<int>(i);
  }
  // A fault of field `campo`; only the first field's counts, and within it the first fault.
  void fallo(int campo, mj::Error e) {
    if (con_error_ >= 0 && con_error_ <= campo) return;
    con_error_ = campo;
    error_ = std::move(*e);
  }
  bool con_error(int campo) const { return con_error_ == campo; }
  mj::Error cerrar() const {
    if (!arreglo_ && repetidos_) {
      for (std::size_t i = 0; i < N; ++i)
        if (repetidos_ & (1u << i)) return mj::error_en("duplicate field `" + std::string(campos_[i]) + "`");
    }
    if (arreglo_ && valores_ > N)
      return mj::error_en("invalid length " + std::to_string(valores_) + ", expected " + std::to_string(N) +
                          " elements in sequence");
    if (con_error_ >= 0) {
      mj::ErrorLectura e = error_;
      mj::anteponer(e, campos_[con_error_]);
      return e;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (vistos_ & (1u << i)) continue;
      if (arreglo_)
        return mj::error_en("invalid length " + std::to_string(valores_) + ", expected " + std::string(tipo_) +
                            " with " + std::to_string(N) + " elements");
      return mj::error_en("missing field `" + std::string(campos_[i]) + "`");
    }
    return std::nullopt;
  }

 private:
  const std::string_view (&campos_)[N];
  std::string_view tipo_;
  bool arreglo_ = false;
  std::uint32_t vistos_ = 0, repetidos_ = 0;
  std::size_t valores_ = 0;
  int campo_ = -1;
  int con_error_ = -1;
  mj::ErrorLectura error_;
};

// Names repeated within one batch share one object: a small cache by hash of the latest ones.
class CacheNombres {
 public:
  Nombre nombre(std::string_view t) {
    if (t.empty()) return {};
    const std::uint64_t h = marco::hash_texto(t);
    Nombre& x = ranuras_[h % ranuras_.size()];
    if (!(x.hash() == h && x.texto() == t)) x = Nombre(t, h);
    return x;
  }

 private:
  std::array<Nombre, 64> ranuras_;
};

// The record rules over parse events (see sax.hpp). The text is always read to its end: a
// syntax fault anywhere is a different refusal from a record that does not fit.
class Reglas {
 public:
  explicit Reglas(LecturaFederada& l) : l_(l) {}

  void abrir(bool arreglo) {
    Marco m = Marco::nada;
    switch (destino()) {
      case Destino::lote:
        lote_.abrir(arreglo);
        m = Marco::lote;
        break;
      case Destino::nodo:
        lote_.fallo(kNodo, mj::convertir(contenedor(arreglo), l_.lote.nodo));
        break;
      case Destino::amenazas:
        if (arreglo) {
          m = Marco::amenazas;
          registros_ = 0;
        } else {
          lote_.fallo(kAmenazas, tipo_invalido(contenedor(false), "a sequence"));
        }
        break;
      case Destino::registro:
        registro_.abrir(arreglo);
        l_.lote.amenazas.emplace_back();
        m = Marco::registro;
        break;
      case Destino::campo:
        if (arreglo && es_lista(campo_)) {
          m = Marco::lista;
          elementos_ = 0;
        } else {
          registro_.fallo(campo_, fallo_contenedor(campo_, arreglo));
        }
        break;
      case Destino::elemento: {
        mj::Error e = fallo_contenedor_elemento(arreglo);
        mj::anteponer(*e, "[" + std::to_string(elementos_ - 1) + "]");
        registro_.fallo(campo_lista_, std::move(e));
        break;
      }
      case Destino::nada: break;
    }
    pila_.push_back(m);
  }

  void cerrar() {
    const Marco m = pila_.back();
    pila_.pop_back();
    if (m == Marco::registro) {
      if (auto e = registro_.cerrar()) {
        mj::anteponer(*e, "[" + std::to_string(registros_ - 1) + "]");
        lote_.fallo(kAmenazas, std::move(e));
        l_.lote.amenazas.pop_back();
      }
    } else if (m == Marco::lote) {
      veredicto_ = lote_.cerrar();
      cerrado_ = true;
    }
  }

  void clave(std::string_view k) {
    if (pila_.empty()) return;
    if (pila_.back() == Marco::lote) lote_.clave(k);
    else if (pila_.back() == Marco::registro) registro_.clave(k);
  }

  void valor(const Escalar& e) {
    switch (destino()) {
      case Destino::lote:
        veredicto_ = mj::error_en("invalid type: " + mj::describir(e.json()) + ", expected struct LoteFederado");
        cerrado_ = true;
        break;
      case Destino::nodo:
        if (auto f = leer(e, l_.lote.nodo)) lote_.fallo(kNodo, std::move(f));
        break;
      case Destino::amenazas:
        lote_.fallo(kAmenazas, tipo_invalido(e.json(), "a sequence"));
        break;
      case Destino::registro: {
        mj::Error f = mj::error_en("invalid type: " + mj::describir(e.json()) + ", expected struct AmenazaFederada");
        mj::anteponer(*f, "[" + std::to_string(registros_ - 1) + "]");
        lote_.fallo(kAmenazas, std::move(f));
        break;
      }
      case Destino::campo:
        if (auto f = leer_campo(e)) registro_.fallo(campo_, std::move(f));
        break;
      case Destino::elemento:
        if (auto f = leer_elemento(e)) {
          mj::anteponer(*f, "[" + std::to_string(elementos_ - 1) + "]");
          registro_.fallo(campo_lista_, std::move(f));
        }
        break;
      case Destino::nada: break;
    }
  }

  // After the whole text was read without a syntax fault.
  void terminar() {
    if (veredicto_) {
      l_.rechazo = veredicto_->texto();
      l_.lote = {};
    }
  }

 private:
  enum class Marco : std::uint8_t { lote, amenazas, registro, lista, nada };
  enum class Destino : std::uint8_t { lote, nodo, amenazas, registro, campo, elemento, nada };

  static bool es_lista(int campo) { return campo == kPuertos || campo == kFlags || campo == kVistoEn; }

  // Where the next value goes, by the innermost open array or object.
  Destino destino() {
    if (pila_.empty()) return cerrado_ ? Destino::nada : Destino::lote;
    switch (pila_.back()) {
      case Marco::lote:
        switch (lote_.siguiente()) {
          case kNodo: return Destino::nodo;
          case kAmenazas: return Destino::amenazas;
          default: return Destino::nada;
        }
      case Marco::amenazas:
        ++registros_;
        // After the first record that does not fit, the batch is lost: the rest is only read.
        return lote_.con_error(kAmenazas) ? Destino::nada : Destino::registro;
      case Marco::registro:
        campo_ = registro_.siguiente();
        if (campo_ < 0 || registro_.con_error(campo_)) return Destino::nada;
        if (es_lista(campo_)) campo_lista_ = campo_;
        return Destino::campo;
      case Marco::lista:
        ++elementos_;
        return registro_.con_error(campo_lista_) ? Destino::nada : Destino::elemento;
      case Marco::nada: return Destino::nada;
    }
    return Destino::nada;
  }

  AmenazaFederada& actual() { return l_.lote.amenazas.back(); }

  mj::Error leer_campo(const Escalar& e) {
    AmenazaFederada& a = actual();
    switch (campo_) {
      case kIp: return leer(e, a.ip);
      case kClasificacion: return leer(e, a.clasificacion);
      case kSondeos: return leer(e, a.sondeos);
      case kTtl: return leer(e, a.ttl);
      case kSo: return leer(e, a.so_probable);
      case kPrimer: return leer(e, a.primer_visto);
      case kUltimo: return leer(e, a.ultimo_visto);
      default: return tipo_invalido(e.json(), "a sequence");  // a list field given a scalar
    }
  }

  mj::Error leer_elemento(const Escalar& e) {
    AmenazaFederada& a = actual();
    switch (campo_lista_) {
      case kPuertos: {
        std::uint16_t p = 0;
        if (auto f = leer(e, p)) return f;
        a.pertenencia.anadir(a.puertos, p);
        return std::nullopt;
      }
      case kFlags: {
        std::uint8_t b = 0;
        if (auto f = leer(e, b)) return f;
        a.pertenencia.anadir(a.flags_tcp, b);
        return std::nullopt;
      }
      default: {
        if (e.tipo != Tipo::texto) {
          std::string s;
          return mj::convertir(e.json(), s);
        }
        a.visto_en.poner(nombres_.nombre(e.s));
        return std::nullopt;
      }
    }
  }

  // A field given an array or object it cannot take.
  mj::Error fallo_contenedor(int campo, bool arreglo) {
    if (es_lista(campo)) return tipo_invalido(contenedor(false), "a sequence");  // only objects get here
    AmenazaFederada& a = actual();
    const mj::Json v = contenedor(arreglo);
    switch (campo) {
      case kSondeos: return mj::convertir(v, a.sondeos);
      case kTtl: return mj::convertir(v, a.ttl);
      case kPrimer:
      case kUltimo: return mj::convertir(v, a.primer_visto);
      default: return mj::convertir(v, a.ip);  // the text fields
    }
  }

  mj::Error fallo_contenedor_elemento(bool arreglo) {
    const mj::Json v = contenedor(arreglo);
    if (campo_lista_ == kPuertos) {
      std::uint16_t p = 0;
      return mj::convertir(v, p);
    }
    if (campo_lista_ == kFlags) {
      std::uint8_t b = 0;
      return mj::convertir(v, b);
    }
    std::string s;
    return mj::convertir(v, s);
  }

  LecturaFederada& l_;
  std::vector<Marco> pila_;
  Veredicto<2> lote_{kCamposLote, "struct LoteFederado"};
  Veredicto<10> registro_{kCamposRegistro, "struct AmenazaFederada"};
  bool cerrado_ = false;  // the top-level value is complete
  mj::Error veredicto_;
  std::size_t registros_ = 0;  // elements of amenazas so far
  std::size_t elementos_ = 0;  // elements of the open list so far
  int campo_ = -1;             // field of the value being read in the open record
  int campo_lista_ = -1;       // field of the open list
  CacheNombres nombres_;
};

}  // namespace

LecturaFederada leer_lote_cuerpo_referencia(std::string_view cuerpo) {
  LecturaFederada l;
  Reglas r(l);
  std::string error;
  if (!amenazas::sax::recorrer_marco(cuerpo, r, error)) {
    l = {};
    l.malformado = std::move(error);
    return l;
  }
  r.terminar();
  return l;
}

LecturaFederada leer_lote_cuerpo(std::string_view cuerpo) {
  {
    LecturaFederada l;
    Reglas r(l);
    if (amenazas::sax::recorrer_rapido(cuerpo, r)) {
      r.terminar();
      if (!l.rechazo) return l;
    }
  }  // anything else: the frame's parser decides, and words the refusal
  return leer_lote_cuerpo_referencia(cuerpo);
}

}  // namespace federacion
