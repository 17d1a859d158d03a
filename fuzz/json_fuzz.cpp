// libFuzzer target: the JSON reader, typed record reading and the request checks that run on
// outside input before any handler.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "marco/json.hpp"
#include "marco/rutas.hpp"

namespace {

struct Registro {
  std::string texto;
  std::int64_t entero = 0;
  std::uint8_t byte = 0;
  std::vector<std::uint16_t> lista;
  std::optional<std::string> opcional;
  double real = 0;
};

void leer(const marco::json::Json& v, const marco::json::Documento& doc) {
  Registro r;
  marco::json::LectorRegistro l(v, doc, "struct Registro", {"texto", "entero", "byte", "lista", "opcional", "real"});
  l.campo(0, r.texto).campo(1, r.entero).campo(2, r.byte).campo(3, r.lista).campo(4, r.opcional, true).campo(5, r.real);
  if (auto e = l.fin()) (void)e->texto();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  const std::string_view texto(reinterpret_cast<const char*>(datos), n);
  (void)marco::fallo_utf8(texto);
  (void)marco::es_tipo_json(texto);
  (void)marco::camino_de(texto);
  auto doc = marco::json::parsear(texto);
  if (!doc.ok()) return 0;
  // Whatever parsed must write back, and read as a record, without a crash.
  (void)marco::json::escribir(doc->valor);
  leer(doc->valor, *doc);
  if (doc->valor.is_array())
    for (const auto& e : doc->valor) leer(e, *doc);
  if (doc->valor.is_object())
    for (const auto& [k, e] : doc->valor.items()) leer(e, *doc);
  return 0;
}
