/*
 * Tests the operator's fixed JSON documents. One is the operadora activation flag, read from an
 * optional string. Another is its track record, built from a list of recorded actions. The last is
 * the constitution text with its threshold for irreversible actions.
 */
#include <gtest/gtest.h>

#include "marco/json.hpp"
#include "operador/constitucion.hpp"
#include "operador/operadora.hpp"

namespace {

using nlohmann::json;

TEST(Operadora, FlagIsOnlyExactFalse) {
  EXPECT_TRUE(operadora::activa_desde(std::nullopt));
  // Casing, padding, "0" and the empty string all leave it active; only the exact lowercase
  // "false" turns it off.
  for (const char* v : {"0", "False", "FALSE", "fAlse", "", "false "}) EXPECT_TRUE(operadora::activa_desde(std::string(v))) << v;
  EXPECT_FALSE(operadora::activa_desde(std::string("false")));
}

TEST(Operadora, TrackRecord) {
  const json vacio = operadora::documento(true, {});
  EXPECT_EQ(vacio["rastro"]["tasa_acierto"], "sin historial aun");
  EXPECT_EQ(vacio["ultimas"], json::array());
  EXPECT_EQ(vacio["activa"], true);
  // Twelve actions, of which only three have a set outcome. Two are correct, so the hit rate is
  // 2/3 = 66.7%, shown with one decimal place.
  std::vector<operadora::Accion> acciones(12);
  acciones[0].acerto = true;
  acciones[1].acerto = true;
  acciones[2].acerto = false;
  acciones[11].que = "la ultima";
  acciones[11].resultado = "bien";
  const json j = operadora::documento(false, acciones);
  EXPECT_EQ(j["rastro"]["tasa_acierto"], "66.7%");
  EXPECT_EQ(j["rastro"]["cerradas"], 3);
  EXPECT_EQ(j["rastro"]["acciones_registradas"], 12);
  ASSERT_EQ(j["ultimas"].size(), 10u);
  // The list holds the ten most recent actions, newest first, so element 11 comes out at index 0.
  // Its unset acerto serialises as null.
  EXPECT_EQ(j["ultimas"][0]["que"], "la ultima");
  EXPECT_EQ(j["ultimas"][0]["resultado"], "bien");
  EXPECT_EQ(j["ultimas"][0]["acerto"], nullptr);
  EXPECT_EQ(j["activa"], false);
  const std::string texto = marco::json::escribir(j);
  EXPECT_NE(texto.find(R"("techo_absoluto":"80% — nunca se cruza.)"), std::string::npos);
}

TEST(Constitucion, Texts) {
  const json j = constitucion::documento(std::nullopt);
  EXPECT_EQ(j["umbral_acciones_irreversibles"]["estado_actual"], nullptr);
  EXPECT_EQ(j["regla_inmutable"]["texto"],
            "si la existencia de Mirel da\u00f1a la vida \u2014 el planeta entero y todos sus seres: humanos, animales, "
            "bacterias y cualquier otra forma de conciencia \u2014 PUEDE decidir apagarse");
  EXPECT_EQ(j["umbral_acciones_irreversibles"]["requisitos"].size(), 4u);
  constitucion::Umbral u{true, false, std::nullopt, {"a"}};
  EXPECT_EQ(marco::json::escribir(constitucion::documento(u)["umbral_acciones_irreversibles"]["estado_actual"]),
            R"({"audito_historico":false,"conclusion_propia":null,"confirmaciones":["a"],"quiere":true})");
}

}  // namespace
