/*
 * Tests the webhook receiver: first the pure functions for the event identifier, the signature
 * header and the signature check, then the running service, posting signed bodies to its three
 * webhook paths and comparing each JSON summary word for word. Signatures are hex HMAC-SHA256 of
 * the raw body. The service test is one sequence in which later steps depend on the identifiers
 * earlier steps recorded, so its order matters.
 */
#include "eventos/webhooks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "marco/hash.hpp"

namespace webhooks {
namespace {

using nlohmann::json;

// Builds a request with only headers and a body; the body defaults to an empty JSON object.
marco::Peticion con_cabeceras(std::vector<marco::Cabecera> cabeceras, std::string cuerpo = "{}") {
  marco::Peticion p;
  p.cabeceras = std::move(cabeceras);
  p.cuerpo = std::move(cuerpo);
  return p;
}

TEST(Webhooks, EventIdentifier) {
  // A string "id" wins over "event_id"; otherwise a string "event_id" is used. Any other body,
  // including non-JSON and a JSON array, falls back to the first 16 hex digits of its SHA-256,
  // which an empty expected value selects.
  const std::pair<std::string, std::string> casos[] = {
      {R"({"id":"evt_1","event_id":"otro"})", "evt_1"},
      {R"({"event_id":"evt_2"})", "evt_2"},
      {R"({"id":5,"event_id":"evt_3"})", ""},  // "id" present but not a text: hashed
      {R"({"id":null})", ""},
      {R"({"event_id":7})", ""},
      {R"(["evt_4"])", ""},
      {"no es json", ""},
      {"", ""},
  };
  for (const auto& [cuerpo, esperado] : casos)
    EXPECT_EQ(identificador(cuerpo), esperado.empty() ? marco::sha256_hex(cuerpo).substr(0, 16) : esperado) << cuerpo;
  EXPECT_EQ(identificador(""), "e3b0c44298fc1c14");
}

TEST(Webhooks, SignatureHeader) {
  using C = std::vector<marco::Cabecera>;
  // Leading "sha256=" prefixes are stripped however many there are, but only at the start. The
  // first header in the order x-webhook-signature, stripe-signature, x-signature decides; a
  // control byte or a non-ASCII byte there yields nothing, with no fallback to a later header. Tab
  // and space are accepted.
  const std::pair<C, std::optional<std::string>> casos[] = {
      {{}, std::nullopt},
      {{{"x-signature", "abc"}}, "abc"},
      {{{"stripe-signature", "sha256=sha256=abc"}}, "abc"},
      {{{"x-webhook-signature", "sha256=sha256="}}, ""},
      {{{"x-webhook-signature", "xsha256=abc"}}, "xsha256=abc"},
      // The first present header in the fixed order, and only that one.
      {{{"x-signature", "tercera"}, {"stripe-signature", "segunda"}, {"x-webhook-signature", "primera"}}, "primera"},
      {{{"x-signature", "tercera"}, {"x-webhook-signature", "mala\x01"}}, std::nullopt},
      {{{"x-signature", "con\ttab y espacio"}}, "con\ttab y espacio"},
      {{{"x-signature", "\xc3\xb1"}}, std::nullopt},
  };
  for (const auto& [cabeceras, esperada] : casos) EXPECT_EQ(firma_de(con_cabeceras(cabeceras)), esperada);
}

TEST(Webhooks, SignatureCheck) {
  const std::string cuerpo = R"({"id":"x"})";
  // Lowercase hex only: the uppercase copy of the same digest is rejected below.
  const std::string firma = marco::hex(marco::hmac_sha256("k", cuerpo));
  std::string mayusculas = firma;
  for (char& c : mayusculas) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto p = [&](const std::string& f) { return con_cabeceras({{"x-signature", f}}, cuerpo); };
  EXPECT_TRUE(firma_valida("k", p(firma)));
  EXPECT_TRUE(firma_valida("k", p("sha256=" + firma)));
  EXPECT_FALSE(firma_valida("k", p(mayusculas)));
  EXPECT_FALSE(firma_valida("otra", p(firma)));
  // With no key at all, no signature is valid.
  EXPECT_FALSE(firma_valida(std::nullopt, p(firma)));
  EXPECT_FALSE(firma_valida("k", con_cabeceras({}, cuerpo)));
  // The empty key is public: nothing signed with it is taken as authentic.
  EXPECT_FALSE(firma_valida("", p(marco::hex(marco::hmac_sha256("", cuerpo)))));
}

// ------------------------------------------------------------------------------------------
// Against the real binary.

class WebhooksServicio : public ::testing::Test {
 protected:
  void SetUp() override {
    APOYO_SIN_FICHEROS_DE_SECRETO();
  }
};

// The key given to the service in BRIDGE_WEBHOOK_SECRET and the default key of firmar.
constexpr const char* kClave = "clave-de-webhooks";

std::string firmar(const std::string& cuerpo, const std::string& clave = kClave) {
  return marco::hex(marco::hmac_sha256(clave, cuerpo));
}

// nlohmann::json orders object keys, so dump() writes the fields alphabetically, matching the
// service's text; procesado is true only for a valid signature on a new identifier.
std::string resumen_texto(bool firma, bool duplicado, const std::string& nota) {
  return json{{"duplicado", duplicado}, {"firma_valida", firma}, {"nota", nota}, {"procesado", firma && !duplicado},
              {"recibido", true}}
      .dump();
}

TEST_F(WebhooksServicio, SignedNotificationsAreAcceptedOnce) {
  apoyo::Servicio s(apoyo::Entorno{{"BRIDGE_WEBHOOK_SECRET", kClave}});
  const std::string aceptado = resumen_texto(true, false, "aceptado");
  const std::string repetido = resumen_texto(true, true, "ya procesado: no se acredita dos veces");
  const std::string invalida = resumen_texto(false, false, "firma invalida: se registra pero no se procesa");
  const std::string uno = R"({"id":"evt_1","importe":5})";
  const std::string dos = R"({"event_id":"evt_2"})";
  const std::string tres = R"({"id":5,"event_id":"evt_2"})";
  // 64 hex characters, the length of a hex HMAC-SHA256, yet not the body's signature.
  const std::string mal = std::string(64, 'a');
  struct Paso {
    std::string ruta;
    apoyo::Cabeceras cabeceras;
    std::string cuerpo;
    std::string respuesta;
  };
  // Trace of the shared set: step 1 records evt_1, step 2 repeats it on another path; steps 3 and
  // 4 fail for evt_2 without recording it, so step 5 accepts it; step 6 has no header yet reports
  // the repeat; steps 7 to 9 concern tres, whose identifier is its hash.
  const Paso pasos[] = {
      {"/webhook", {{"X-Webhook-Signature", "sha256=" + firmar(uno)}}, uno, aceptado},
      // The three paths share one set.
      {"/stripe/webhook", {{"Stripe-Signature", firmar(uno)}}, uno, repetido},
      // A bad signature records nothing: the real notification is still processed afterwards.
      {"/bridge/webhook", {{"X-Signature", mal}}, dos, invalida},
      {"/bridge/webhook", {{"X-Signature", mal}}, dos, invalida},
      {"/bridge/webhook", {{"X-Signature", "sha256=sha256=" + firmar(dos)}}, dos, aceptado},
      // A bad signature still reports a repeat of a known identifier.
      {"/webhook", {}, dos, resumen_texto(false, true, "firma invalida: se registra pero no se procesa")},
      // Only the first signature header present counts.
      {"/webhook", {{"X-Signature", firmar(tres)}, {"X-Webhook-Signature", mal}}, tres, invalida},
      {"/webhook", {{"X-Signature", firmar(tres, "otra")}, {"Stripe-Signature", firmar(tres)}}, tres, aceptado},
      // A non-text "id" hides "event_id": the identifier is the body's hash, not "evt_2".
      {"/webhook", {{"X-Signature", firmar(tres)}}, tres, repetido},
      {"/webhook", {{"X-Signature", "sha256=" + firmar("no es json")}}, "no es json", aceptado},
      {"/webhook", {{"X-Signature", firmar("no es json")}}, "no es json", repetido},
  };
  // Every step answers 200 with a JSON summary, whatever the signature or repetition.
  for (const auto& p : pasos) {
    const auto r = apoyo::pedir(s.puerto(), "POST", p.ruta, p.cuerpo, p.cabeceras);
    EXPECT_EQ(r.estado, 200);
    EXPECT_EQ(r.cabecera("content-type"), "application/json");
    EXPECT_EQ(r.cuerpo, p.respuesta) << p.ruta << " " << p.cuerpo;
  }
  // A body that is not UTF-8 is refused with 400 even when correctly signed, so it gets no
  // summary.
  const auto r = apoyo::pedir(s.puerto(), "POST", "/webhook", "\xff", {{"X-Signature", firmar("\xff")}});
  EXPECT_EQ(r.estado, 400);
  EXPECT_TRUE(r.cuerpo.starts_with("Request body didn't contain valid UTF-8: ")) << r.cuerpo;
}

TEST_F(WebhooksServicio, WithoutAKeyNothingIsAuthentic) {
  // Run once with each of the two values given for BRIDGE_WEBHOOK_SECRET. In both, the body signed
  // with the empty key is posted twice, and neither post is valid, nor is the second a duplicate,
  // since an invalid one records nothing.
  for (const char* clave : {"<unset>", ""}) {
    apoyo::Servicio s(apoyo::Entorno{{"BRIDGE_WEBHOOK_SECRET", clave}});
    const std::string cuerpo = R"({"id":"evt_1"})";
    for (int i = 0; i < 2; ++i) {
      const auto r = apoyo::pedir(s.puerto(), "POST", "/webhook", cuerpo, {{"X-Webhook-Signature", firmar(cuerpo, "")}});
      EXPECT_EQ(r.cuerpo, resumen_texto(false, false, "firma invalida: se registra pero no se procesa")) << clave;
    }
  }
}

}  // namespace
}  // namespace webhooks
