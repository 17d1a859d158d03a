// Payment and bridge providers' webhooks: signature check, event identifier, de-duplication.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "marco/hash_texto.hpp"
#include "marco/http.hpp"
#include "marco/rutas.hpp"

namespace webhooks {

// Identifiers of the correctly signed notifications received since start-up (memory only,
// never pruned). A badly signed notification is never recorded: otherwise anyone who knows an
// identifier could make the provider's real notification look like a repeat.
class Vistos {
 public:
  Vistos() = default;
  Vistos(const Vistos&) = delete;
  Vistos& operator=(const Vistos&) = delete;

  // Whether `id` was already recorded; records it when `registrar` is set.
  bool consultar(const std::string& id, bool registrar);

 private:
  // m_ guards ids_; it is taken for one look-up or insertion and never held with another lock.
  std::mutex m_;
  marco::ConjuntoTexto ids_;
};

// The signature as sent: the first of "x-webhook-signature", "stripe-signature", "x-signature"
// that is present (only that one), with every leading "sha256=" removed. Nothing when none is
// present or its value holds a byte that is neither visible ASCII nor a tab.
std::optional<std::string> firma_de(const marco::Peticion& peticion);

// The member "id" when it is a text; with no member "id", the text member "event_id"; otherwise
// the first 16 hex digits of the SHA-256 of the body.
std::string identificador(std::string_view cuerpo);

// `clave`: BRIDGE_WEBHOOK_SECRET as read for this request (nothing when unset, empty or not
// UTF-8: an empty key is public and would authenticate anyone).
bool firma_valida(const std::optional<std::string>& clave, const marco::Peticion& peticion);

// The summary reply: {"duplicado","firma_valida","nota","procesado","recibido"}.
nlohmann::json resumen(bool firma_valida, bool duplicado);

// Handler of the three webhook routes.
marco::Respuesta recibir(Vistos& vistos, const marco::Peticion& peticion);

// POST /webhook, /bridge/webhook and /stripe/webhook.
marco::Router router(std::shared_ptr<Vistos> vistos);

}  // namespace webhooks
