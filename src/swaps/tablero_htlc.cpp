#include "swaps/tablero_htlc.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "marco/json.hpp"
#include "marco/objeto_json.hpp"
#include "marco/saturado.hpp"
#include "marco/texto_json.hpp"

namespace swarm {

using nlohmann::json;

namespace {

// A value's own integer as a signed 64-bit number; anything else counts as 0.
std::int64_t entero_o_cero(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return 0;
}

// "expira_en" read as a signed 64-bit integer; anything else counts as 0. A member kept as text
// (the route's form) is read from its text when that is a scalar.
std::int64_t expiracion(const json& registro) {
  auto it = registro.find("expira_en");
  if (it == registro.end()) return 0;
  if (!it->is_binary()) return entero_o_cero(*it);
  const std::string texto = marco::json::texto_de(*it);
  if (texto.starts_with('[') || texto.starts_with('{')) return 0;
  auto v = marco::json::parsear(texto);
  return v.ok() ? entero_o_cero(v->valor) : 0;
}

std::string texto_o_null(const json& registro, const char* clave) {
  auto it = registro.find(clave);
  return it == registro.end() ? std::string("null") : marco::json::texto_de(*it);
}

}  // namespace

std::size_t TableroHtlc::guardar(const std::string& hash, HtlcExterno h) {
  marco::EntradaCortada e{std::move(h.antes), 0};
  e.corte = e.texto.size();
  tablero.guardar(hash, Htlc{std::move(h.registro), h.expira_en}, std::move(e));
  return tablero.size();
}

std::int64_t segundos_restantes(std::int64_t expira_en, std::int64_t ahora) {
  return marco::restar_saturado(expira_en, ahora);
}

std::optional<std::pair<std::string, HtlcExterno>> preparar_htlc(const json& cuerpo, std::int64_t ahora) {
  if (!cuerpo.is_object()) return std::nullopt;
  auto it = cuerpo.find("hash");
  if (it == cuerpo.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  // The posted record with "registrado_en" set to `ahora`, as the frame's writer would give it,
  // written member by member: the body is never copied as a value.
  std::string ahora_texto;
  marco::texto_json::entero(ahora_texto, ahora);
  HtlcExterno h;
  marco::json::Objeto r(h.registro);
  bool puesto = false;
  for (const auto& [clave, v] : cuerpo.get_ref<const json::object_t&>()) {  // keys in byte order
    if (!puesto && clave >= "registrado_en") {
      r.crudo("registrado_en", ahora_texto);
      puesto = true;
      if (clave == "registrado_en") continue;
    }
    r.clave_texto(clave).append(marco::json::texto_de(v));
  }
  if (!puesto) r.crudo("registrado_en", ahora_texto);
  r.cerrar();
  h.expira_en = expiracion(cuerpo);
  // The entry up to its cut: the time left and "urgente" follow when the list is built.
  marco::json::Objeto e(h.antes);
  e.crudo("cadena_destino", texto_o_null(cuerpo, "cadena_destino"))
      .crudo("cadena_origen", texto_o_null(cuerpo, "cadena_origen"))
      .texto("hash", it->get_ref<const std::string&>())
      .clave("segundos_restantes");
  return std::make_pair(it->get<std::string>(), std::move(h));
}

std::string htlc_lista_texto(const TableroHtlc& t, std::int64_t ahora) {
  std::string out;
  out.reserve(64 + t.tablero.bytes() + t.tablero.size() * 44);
  marco::json::Objeto o(out);
  o.entero("activos", t.tablero.size());
  o.clave("htlc").push_back('[');
  t.tablero.listar(out, [ahora](std::string& s, const TableroHtlc::Htlc& h) {
    const std::int64_t restantes = segundos_restantes(h.expira_en, ahora);
    marco::texto_json::entero(s, restantes);
    s += restantes >= 1 && restantes <= 3599 ? ",\"urgente\":true}" : ",\"urgente\":false}";
  });
  out.push_back(']');
  o.cerrar();
  return out;
}

}  // namespace swarm
