/*
 * Tests attestation crediting and status reporting. The first tests call the pure functions: the
 * signed message, the reward, the window check, reading the two attestation forms, and
 * interpreting the engine's reply. The remaining tests drive the real binary over HTTP, using
 * attestations signed with HMAC-SHA256 under the test secret and a local HTTP server that plays
 * the reward engine. Those tests use a fixture that skips on machines holding a secret file.
 */
#include "cadena/estado.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "apoyo/servidor_falso.hpp"
#include "marco/hash.hpp"
#include "marco/json.hpp"
#include "marco/tiempo.hpp"

namespace cadena {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(Atestacion, SignedMessageIsConcatenatedVerbatim) {
  Atestacion a{"kovr1q\"x", -5, 3, 100, -200, "n\\1"};
  // Built by plain concatenation: the quote in the address and the backslash in the nonce appear
  // unescaped, so the result is not valid JSON.
  EXPECT_EQ(mensaje_firmado(a), R"(["PROI",1,"kovr1q"x",-5,3,100,-200,"n\1"])");
}

// With the default Config, the expected values fit score/1000 plus 0.5 per threat, capped at 100,
// with negative inputs giving 0. For example, 2500 and 4 give 2.5 + 2 = 4.5, and 20000 and 300
// give 150, capped to 100.
TEST(Atestacion, RewardExamples) {
  const Config c;
  EXPECT_EQ(recompensa(c, 10000, 0), 10.0);
  EXPECT_EQ(recompensa(c, 2500, 4), 4.5);
  EXPECT_EQ(recompensa(c, 20000, 300), 100.0);
  EXPECT_EQ(recompensa(c, -5, 0), 0.0);
  EXPECT_EQ(recompensa(c, 1, 0), 0.001);
  EXPECT_EQ(recompensa(c, 0, -7), 0.0);
  EXPECT_EQ(recompensa(c, 3, 0), 0.003);
}

TEST(Atestacion, WindowEdges) {
  // `window_end` is accepted up to 60 seconds ahead of now and up to 3600 seconds behind. The
  // int64 extremes check that the comparison does not overflow.
  const std::int64_t t = 1'800'000'000;
  EXPECT_FALSE(fallo_ventana(t + 60, t));
  EXPECT_EQ(fallo_ventana(t + 61, t), "ventana en el futuro");
  EXPECT_FALSE(fallo_ventana(t - 3600, t));
  EXPECT_EQ(fallo_ventana(t - 3601, t), "ventana caducada");
  EXPECT_EQ(fallo_ventana(INT64_MIN, t), "ventana caducada");
  EXPECT_EQ(fallo_ventana(INT64_MAX, t), "ventana en el futuro");
}

TEST(Atestacion, ReadingForms) {
  auto leer = [](const std::string& texto, Atestacion& a) {
    auto d = marco::json::parsear(texto);
    return leer_atestacion(d->valor, *d, a);
  };
  Atestacion a;
  // An empty result means the attestation was read. The array form is positional: address, score,
  // threats, start, end, nonce.
  EXPECT_FALSE(leer(R"(["x",1,2,3,4,"n"])", a));
  EXPECT_EQ(a.address, "x");
  EXPECT_EQ(a.window_end, 4);
  // Integer fields refuse a floating-point number even when it is integral, and the message names
  // the field.
  EXPECT_EQ(leer(R"({"address":"x","inquiry_score":2500.0,"threats_detected":0,"window_start":0,"window_end":0,"nonce":"n"})", a),
            "inquiry_score: invalid type: floating point `2500.0`, expected i64");
  // A repeated key is refused rather than letting the last one win.
  EXPECT_EQ(leer(R"({"address":"x","address":"y","inquiry_score":1,"threats_detected":0,"window_start":0,"window_end":0,"nonce":"n"})", a),
            "duplicate field `address`");
}

TEST(Estado, EngineReplies) {
  // Each case pairs an engine body (nullopt means no reply) with the expected supply and holder
  // count. Non-JSON gives no supply. Valid JSON that is not an object gives 0. For an object, the
  // numeric members are summed and every member counts as a holder: {"a":1.5,"b":2,"c":"x"} gives
  // 3.5 and 3.
  const std::pair<std::optional<std::string>, std::pair<std::optional<double>, std::uint64_t>> casos[] = {
      {std::nullopt, {std::nullopt, 0}},
      {"no json", {std::nullopt, 0}},
      {R"({"a":1.5,"b":2,"c":"x"})", {3.5, 3}},
      {"[1,2]", {0.0, 0}},
      {"{}", {0.0, 0}},
      {R"({"a":-1,"b":null,"c":[1],"d":true})", {-1.0, 4}},
  };
  for (const auto& [cuerpo, esperado] : casos) {
    auto l = interpretar_motor(cuerpo);
    EXPECT_EQ(l.supply, esperado.first) << cuerpo.value_or("<none>");
    EXPECT_EQ(l.holders, esperado.second);
  }
}

// ------------------------------------------------------------------------------------------
// Against the real binary.

json atestacion(const std::string& address, std::int64_t score, std::int64_t amenazas, std::int64_t fin,
                const std::string& nonce, const std::string& secreto = apoyo::kSecretoPruebas) {
  // The window always starts 600 seconds before `fin`.
  Atestacion a{address, score, amenazas, fin - 600, fin, nonce};
  // The signature is the hex HMAC-SHA256 of `mensaje_firmado` under `secreto`, so passing another
  // secret produces a signature the service refuses.
  return json{{"attestation",
               {{"address", a.address},
                {"inquiry_score", a.inquiry_score},
                {"threats_detected", a.threats_detected},
                {"window_start", a.window_start},
                {"window_end", a.window_end},
                {"nonce", a.nonce}}},
              {"signature", marco::hex(marco::hmac_sha256(secreto, mensaje_firmado(a)))}};
}

class EstadoServicio : public ::testing::Test {
 protected:
  void SetUp() override {
    APOYO_SIN_FICHEROS_DE_SECRETO();
  }
};

TEST_F(EstadoServicio, AttestationsAreCreditedOnce) {
  apoyo::Servicio s;
  const auto p = s.puerto();
  const auto ahora = marco::ahora_unix();
  auto r = apoyo::post_json(p, "/poi/submit", atestacion("kovr1a", 2500, 4, ahora, "n1").dump());
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto j = r.json();
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["nuvel_reward"], 4.5);
  EXPECT_EQ(j["address"], "kovr1a");
  Atestacion a{"kovr1a", 2500, 4, ahora - 600, ahora, "n1"};
  // The attestation id is the first 32 hex characters of the SHA-256 of the signed message.
  EXPECT_EQ(j["attestation"], marco::sha256_hex(mensaje_firmado(a)).substr(0, 32));

  // The same nonce again: replay.
  r = apoyo::post_json(p, "/poi/submit", atestacion("kovr1a", 2500, 4, ahora, "n1").dump());
  EXPECT_EQ(r.estado, 409);
  EXPECT_EQ(r.cuerpo, R"j({"error":"nonce ya usado (replay)"})j");

  // Bad window, then the same nonce in a valid one: the refusal did not use the nonce.
  r = apoyo::post_json(p, "/poi/submit", atestacion("kovr1a", 10000, 0, ahora + 3600, "n2").dump());
  EXPECT_EQ(r.cuerpo, R"({"error":"ventana en el futuro"})");
  r = apoyo::post_json(p, "/poi/submit", atestacion("kovr1a", 10000, 0, ahora - 7200, "n2").dump());
  EXPECT_EQ(r.cuerpo, R"({"error":"ventana caducada"})");
  EXPECT_EQ(apoyo::post_json(p, "/poi/submit", atestacion("kovr1a", 10000, 0, ahora, "n2").dump()).estado, 200);

  // Wrong key, missing signature: 401 and nothing used.
  r = apoyo::post_json(p, "/poi/submit", atestacion("kovr1a", 10000, 0, ahora, "n3", "otra").dump());
  EXPECT_EQ(r.estado, 401);
  EXPECT_EQ(r.cuerpo, R"({"error":"firma invalida"})");
  auto sin_firma = atestacion("kovr1a", 10000, 0, ahora, "n3");
  sin_firma.erase("signature");
  EXPECT_EQ(apoyo::post_json(p, "/poi/submit", sin_firma.dump()).estado, 401);

  // Zero reward uses the nonce.
  r = apoyo::post_json(p, "/poi/submit", atestacion("kovr1b", 0, 0, ahora, "n4").dump());
  EXPECT_EQ(r.cuerpo, R"({"error":"recompensa cero"})");
  EXPECT_EQ(apoyo::post_json(p, "/poi/submit", atestacion("kovr1b", 0, 0, ahora, "n4").dump()).estado, 409);

  // Array form.
  auto arreglo = atestacion("kovr1b", 1, 0, ahora, "n5");
  const auto& o = arreglo["attestation"];
  arreglo["attestation"] = json::array({o["address"], o["inquiry_score"], o["threats_detected"], o["window_start"],
                                        o["window_end"], o["nonce"]});
  // The positional array form is accepted in a request body too; score 1 gives 0.001.
  EXPECT_EQ(apoyo::post_json(p, "/poi/submit", arreglo.dump()).json()["nuvel_reward"], 0.001);

  // Balances: one member per address, the sum of its rewards.
  EXPECT_EQ(apoyo::get(p, "/nuvel/balances").cuerpo, R"({"kovr1a":14.5,"kovr1b":0.001})");
  auto status = apoyo::get(p, "/status").json();
  // Three credited submissions (n1, n2 and n5), totalling 14.501.
  EXPECT_EQ(status["eventos_poi"], 3);
  EXPECT_DOUBLE_EQ(status["nuvel_visto_local"].get<double>(), 14.501);
}

TEST_F(EstadoServicio, StatusReadsTheEngine) {
  apoyo::ServidorFalso motor([](const apoyo::PeticionRecibida&) {
    // The body is interpreted even though the status is 500.
    return apoyo::Contestacion{500, R"({"a":1.5,"b":2,"c":"x"})"};
  });
  apoyo::Servicio s(apoyo::Entorno{{"NUVEL_URL", motor.url()}});
  const auto j = apoyo::get(s.puerto(), "/status").json();
  EXPECT_EQ(j["nuvel_supply"], 3.5);
  EXPECT_EQ(j["holders"], 3);
  EXPECT_EQ(j["fuente_nuvel"], motor.url());
  EXPECT_EQ(j["nuvel_visto_local"], 0.0);
  // Each /status makes exactly one GET of /nuvel/balances to the engine.
  const auto pedidas = motor.recibidas();
  ASSERT_EQ(pedidas.size(), 1u);
  EXPECT_EQ(pedidas[0].metodo, "GET");
  EXPECT_EQ(pedidas[0].objetivo, "/nuvel/balances");

  // Swapping the answer shows that a JSON array reads as 0 holders and 0.0 supply.
  motor.cambiar([](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{200, "[1,2]"}; });
  const auto k = apoyo::get(s.puerto(), "/status").json();
  EXPECT_EQ(k["holders"], 0);
  EXPECT_EQ(k["nuvel_supply"], 0.0);
}

TEST_F(EstadoServicio, EngineDownAndDefaults) {
  // With both URLs removed, /status reports the built-in engine address and a null supply, since
  // nothing answers there.
  apoyo::Servicio s(apoyo::Entorno{{"NUVEL_URL", "<unset>"}, {"NODO_RPC", "<unset>"}});
  const auto j = apoyo::get(s.puerto(), "/status");
  EXPECT_EQ(j.cuerpo,
            R"j({"consenso":{"kovra":"PoK (L1) — verificado contra el nodo, no reimplementado","nuvel":"PoI (off-chain, TalvekGate-signed)"},)j"
            R"("eventos_poi":0,"flujo":"sensor XDP -> talvek-trace -> PoI /poi/submit -> NUVEL","fuente_nuvel":"http://127.0.0.1:5000",)"
            R"("holders":0,"nota":"el supply se LEE del motor PoI, no se recalcula aqui","nuvel_supply":null,"nuvel_visto_local":0.0,)"
            R"("servicio":"velmora-unificado"})");
  const auto peers = apoyo::get(s.puerto(), "/peers").json();
  EXPECT_EQ(peers["rpc_nodo"], "http://127.0.0.1:8332");
  EXPECT_EQ(peers["puerto_p2p"], 8108);
  EXPECT_EQ(peers["semillas"].size(), 2u);
  EXPECT_TRUE(peers["semillas"][0].get<std::string>().ends_with(":8108"));
  EXPECT_EQ(peers["genesis"].get<std::string>().size(), 64u);
}

TEST_F(EstadoServicio, StatusHoldsTheBalancesWhileTheEngineIsSilent) {
  // The engine holds every reply for 30 seconds, longer than the service waits for it.
  apoyo::ServidorFalso motor([](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{200, "{}", "application/json", 30s}; });
  apoyo::Servicio s(apoyo::Entorno{{"NUVEL_URL", motor.url()}});
  const auto inicio = std::chrono::steady_clock::now();
  // /status runs in the background; the 500 ms sleep lets it reach the engine first.
  auto status = std::async(std::launch::async, [&] { return apoyo::get(s.puerto(), "/status"); });
  std::this_thread::sleep_for(500ms);
  const auto saldos = apoyo::get(s.puerto(), "/nuvel/balances");
  const auto espera_saldos = std::chrono::steady_clock::now() - inicio;
  const auto j = status.get().json();
  const auto espera_status = std::chrono::steady_clock::now() - inicio;
  EXPECT_EQ(saldos.cuerpo, "{}");
  EXPECT_EQ(j["nuvel_supply"], nullptr);
  // The 7.9 to 12 second bounds check that the service gave up on the engine after about 8
  // seconds, not after the engine's 30.
  EXPECT_GE(espera_status, 7900ms);
  EXPECT_LE(espera_status, 12s);
  EXPECT_GE(espera_saldos, 7900ms);  // it waited for /status to let go of the balances
}

}  // namespace
}  // namespace cadena
