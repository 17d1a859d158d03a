#include "eventos/webhooks.hpp"

#include <nlohmann/json.hpp>

#include "marco/entorno.hpp"
#include "marco/hash.hpp"
#include "marco/json.hpp"

namespace webhooks {

using nlohmann::json;

namespace {

constexpr std::string_view kCabecerasFirma[] = {"x-webhook-signature", "stripe-signature", "x-signature"};
constexpr std::string_view kPrefijo = "sha256=";

bool valor_legible(std::string_view v) {
  for (const char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

}  // namespace

bool Vistos::consultar(const std::string& id, bool registrar) {
  std::lock_guard g(m_);
  if (!registrar) return ids_.contains(id);
  return !ids_.insert(id).second;
}

std::optional<std::string> firma_de(const marco::Peticion& p) {
  for (const auto nombre : kCabecerasFirma) {
    const std::string* valor = p.cabecera(nombre);
    if (!valor) continue;
    if (!valor_legible(*valor)) return std::nullopt;
    std::string_view v = *valor;
    while (v.starts_with(kPrefijo)) v.remove_prefix(kPrefijo.size());
    return std::string(v);
  }
  return std::nullopt;
}

std::string identificador(std::string_view cuerpo) {
  // Only the two members read here are built, whatever else the body holds.
  static const marco::json::Forma forma = marco::json::Forma::registro({"id", "event_id"});
  auto doc = marco::json::parsear(cuerpo, &forma);
  if (doc.ok() && doc->valor.is_object()) {
    const json& o = doc->valor;
    if (auto id = o.find("id"); id != o.end()) {
      if (id->is_string()) return id->get<std::string>();
    } else if (auto ev = o.find("event_id"); ev != o.end() && ev->is_string()) {
      return ev->get<std::string>();
    }
  }
  return marco::sha256_hex(cuerpo).substr(0, 16);
}

bool firma_valida(const std::optional<std::string>& clave, const marco::Peticion& p) {
  if (!clave || clave->empty()) return false;
  const auto firma = firma_de(p);
  return firma && marco::verificar_firma(*clave, p.cuerpo, *firma);
}

json resumen(bool firma_valida, bool duplicado) {
  const char* nota = !firma_valida ? "firma invalida: se registra pero no se procesa"
                     : duplicado   ? "ya procesado: no se acredita dos veces"
                                   : "aceptado";
  return json{{"duplicado", duplicado},
              {"firma_valida", firma_valida},
              {"nota", nota},
              {"procesado", firma_valida && !duplicado},
              {"recibido", true}};
}

marco::Respuesta recibir(Vistos& vistos, const marco::Peticion& p) {
  // The key is read on every request, never cached.
  const bool valida = firma_valida(marco::variable("BRIDGE_WEBHOOK_SECRET"), p);
  const bool duplicado = vistos.consultar(identificador(p.cuerpo), valida);
  return marco::responder_json(resumen(valida, duplicado));
}

marco::Router router(std::shared_ptr<Vistos> vistos) {
  marco::Router r;
  for (const char* camino : {"/webhook", "/bridge/webhook", "/stripe/webhook"})
    r.post_texto(camino, [vistos](marco::Contexto& c) { return recibir(*vistos, c.peticion); });
  return r;
}

}  // namespace webhooks
