/*
 * Tests the shield: factor_dificultad and umbral_karma as formulas, inscribir_en and armar_estado
 * over a Guardianes map, and the service routes that report the shield and enrol guardians. An
 * enrolment is verified when it carries the hex HMAC-SHA256 of its address under the service
 * secret. armar_estado marks each guardian active or not by its karma against the current
 * threshold, which rises with the number of guardians.
 */
#include "amenazas/vivazadevizo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "marco/hash.hpp"
#include "marco/json.hpp"

namespace vivazadevizo {
namespace {

using nlohmann::json;

TEST(Escudo, Formulas) {
  // Zero or negative input gives 1.0; otherwise the factor is 1 / (1 + x / 500), so 500 halves it
  // and 1500 quarters it.
  EXPECT_EQ(factor_dificultad(0.0), 1.0);
  EXPECT_EQ(factor_dificultad(-3.0), 1.0);
  EXPECT_DOUBLE_EQ(factor_dificultad(500.0), 0.5);
  EXPECT_DOUBLE_EQ(factor_dificultad(1500.0), 0.25);
  // The threshold starts at 50 and stays there for up to two guardians, while three give 100. A
  // first argument of 10 with one guardian gives 60. It never goes past 1000, even for the largest
  // 64-bit input.
  EXPECT_EQ(umbral_karma(0, 0), 50.0);
  EXPECT_EQ(umbral_karma(0, 2), 50.0);
  EXPECT_EQ(umbral_karma(0, 3), 100.0);
  EXPECT_EQ(umbral_karma(10, 1), 60.0);
  EXPECT_EQ(umbral_karma(450, 5), 1000.0);  // capped
  EXPECT_EQ(umbral_karma(UINT64_MAX, 5), 1000.0);
}

TEST(Escudo, RegisterAndState) {
  Guardianes g;
  inscribir_en(g, "kovr1a", true, 100);
  inscribir_en(g, "kovr1a", true, 200);
  inscribir_en(g, "kovr1a", false, 300);  // the last enrolment decides
  inscribir_en(g, "kovr1b", true, 300);
  ASSERT_EQ(g.size(), 2u);
  const Guardian& a = g.at("kovr1a");
  // Each enrolment counts as an event, repeats included.
  EXPECT_EQ(a.eventos, 3u);
  EXPECT_FALSE(a.verificado);
  EXPECT_EQ(a.ultima_inscripcion, 300);
  EXPECT_EQ(a.karma, 0.0);

  g.at("kovr1b").karma = 50.0;  // nothing in the service sets karma; the rule still reads it
  // With two guardians the threshold is 50, so only kovr1b, signed and with karma 50, is active.
  const json e = armar_estado(ResumenEscudo{0.0, 0.0, 2, 0}, g);
  EXPECT_EQ(e["umbral_karma"], 50.0);
  for (const auto& x : e["guardianes"]) EXPECT_EQ(x["activo"], x["direccion"] == "kovr1b");
  // A NaN factor is written as JSON null.
  const json f = armar_estado(ResumenEscudo{NAN, 0.0, 0, 0}, {});
  EXPECT_EQ(marco::json::escribir(f["factor_dificultad"]), "null");
}

// ------------------------------------------------------------------------------------------
// Against the real binary.

TEST(EscudoServicio, EnrolmentChecksTheSignature) {
  APOYO_SIN_FICHEROS_DE_SECRETO();
  apoyo::Servicio s;
  const auto p = s.puerto();
  const std::string sin_firma = R"({"aviso":"sin firma: queda inscrito pero NO cuenta como activo",)";
  EXPECT_EQ(apoyo::get(p, "/talvek/escudo").cuerpo,
            R"j({"ataques_recientes":0,"capas":["sensor XDP en la NIC (eBPF)","acuñado adaptativo con dificultad )j"
            R"(hiperbolica","guardianes con umbral adaptativo"],"escudo":"VivazaDevizo","factor_dificultad":1.0,)"
            R"("formula":"1 / (1 + nuvel_hoy / 500) — hiperbolica, sin techo","guardianes":[],"max_por_evento":25.0,)"
            R"("nota":"el tope es por EVENTO, no diario: limita un contador corrupto sin castigar el volumen )"
            R"(legitimo","nuvel_hoy":0.0,"nuvel_total":0.0,"techo_umbral":1000.0,"umbral_karma":50.0})");

  // A missing, empty or non-string address, or a body that is not an object, is refused, and
  // nothing is enrolled.
  for (const std::string& cuerpo : {std::string("{}"), std::string(R"({"direccion":""})"),
                                    std::string(R"({"direccion":5})"), std::string("[]")}) {
    EXPECT_EQ(apoyo::post_json(p, "/talvek/guardian", cuerpo).cuerpo, R"({"error":"falta la direccion","ok":false})");
  }
  EXPECT_EQ(apoyo::get(p, "/talvek/escudo").json()["guardianes"], json::array());

  // The valid signature is the hex HMAC-SHA256 of the address under the test secret; the same
  // digits in upper case are refused.
  const std::string firma = marco::hex(marco::hmac_sha256(apoyo::kSecretoPruebas, "kovr1guardian"));
  std::string mayusculas = firma;
  for (auto& c : mayusculas) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string otra_clave = marco::hex(marco::hmac_sha256("otra", "kovr1guardian"));
  struct Caso {
    json cuerpo;
    bool verificado;
  };
  const Caso casos[] = {
      {{{"direccion", "kovr1guardian"}}, false},
      {{{"direccion", "kovr1guardian"}, {"firma", "cualquier cosa"}}, false},
      {{{"direccion", "kovr1guardian"}, {"firma", otra_clave}}, false},
      {{{"direccion", "kovr1guardian"}, {"firma", mayusculas}}, false},
      {{{"direccion", "kovr1guardian"}, {"firma", 7}}, false},
      {{{"direccion", "kovr1guardian"}, {"firma", firma}}, true},
  };
  // All six go to the same address, so it ends with six events, and verified, since the last one
  // was signed.
  for (const auto& c : casos) {
    const auto r = apoyo::post_json(p, "/talvek/guardian", c.cuerpo.dump());
    const std::string esperado =
        c.verificado ? std::string(R"({"aviso":null,"direccion":"kovr1guardian","ok":true,"verificado":true})")
                     : sin_firma + R"("direccion":"kovr1guardian","ok":true,"verificado":false})";
    EXPECT_EQ(r.cuerpo, esperado) << c.cuerpo.dump();
  }
  // Three enrolments of others bring the threshold to 100.0; an unsigned one clears the mark.
  for (const char* d : {"kovr1b", "kovr1c"}) apoyo::post_json(p, "/talvek/guardian", json{{"direccion", d}}.dump());
  json e = apoyo::get(p, "/talvek/escudo").json();
  EXPECT_EQ(e["umbral_karma"], 100.0);
  ASSERT_EQ(e["guardianes"].size(), 3u);
  // Verified, but its karma of 0 is below 100, so it is not active.
  const json esperado{
      {"activo", false}, {"direccion", "kovr1guardian"}, {"eventos", 6}, {"karma", 0.0}, {"verificado", true}};
  for (const auto& g : e["guardianes"]) {
    if (g["direccion"] == "kovr1guardian") {
      EXPECT_EQ(g, esperado);
    }
  }
  // An unsigned enrolment clears verificado again, since the last enrolment decides.
  apoyo::post_json(p, "/talvek/guardian", json{{"direccion", "kovr1guardian"}}.dump());
  e = apoyo::get(p, "/talvek/escudo").json();
  for (const auto& g : e["guardianes"]) {
    if (g["direccion"] == "kovr1guardian") {
      EXPECT_EQ(g["verificado"], false);
    }
  }
}

}  // namespace
}  // namespace vivazadevizo
