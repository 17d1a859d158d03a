/*
 * Tests the silence rule for workers, how reports are registered and how the swarm view is built,
 * then the /swarm and /htlc routes of the running service. A worker is silent once now passes
 * `limite_de(w)`, its last report plus three times its expected interval. `registrar_reporte`
 * replaces the stored worker of the same name, stamps the given time and counts its reports.
 * `vista_texto` and `resumir` split the board into live and silent workers at a given time.
 */
#include "swaps/swarm.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "marco/json.hpp"
#include "marco/tiempo.hpp"

namespace swarm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// Interval 60, last report t − 180: the limit is exactly t, and t is not past it, so the worker is
// alive. At t − 181 it is silent. With interval 0 the worker is silent once a single second has
// passed.
TEST(Swarm, SilenceRule) {
  struct Caso {
    std::uint64_t intervalo;
    std::int64_t ultimo_reporte;
    std::int64_t ahora;
    bool mudo;
  };
  const std::int64_t t = 1'800'000'000;
  // 3 × (2^64 − 1) and 3 × 2^62 exceed int64, so the limit must saturate and a time of kMax is not
  // silent. 3 × (2^61 − 1) fits in int64, so with a last report of −1 the limit is below kMax and
  // the worker is silent.
  const Caso casos[] = {
      {60, t - 180, t, false},
      {60, t - 181, t, true},
      {0, t, t, false},
      {0, t - 1, t, true},
      {1, t + 50, t, false},  // the clock went back
      // Three times the interval is compared without wrapping.
      {std::numeric_limits<std::uint64_t>::max(), 0, kMax, false},
      {std::uint64_t{1} << 62, 0, kMax, false},
      {(std::uint64_t{1} << 61) - 1, -1, kMax, true},
  };
  for (const auto& c : casos) {
    Worker w;
    w.intervalo_esperado_s = c.intervalo;
    w.ultimo_reporte = c.ultimo_reporte;
    EXPECT_EQ(mudo(w, c.ahora), c.mudo) << c.intervalo << " " << c.ultimo_reporte;
    // `mudo` must agree with comparing now against `limite_de`.
    EXPECT_EQ(c.ahora > limite_de(w), c.mudo) << c.intervalo << " " << c.ultimo_reporte;
  }
}

TEST(Swarm, ReportsReplaceAndCount) {
  Enjambre workers;
  auto leer = [](const std::string& texto) {
    auto d = marco::json::parsear(texto);
    return leer_worker(d->valor, *d);
  };
  // A posted `ultimo_reporte` is ignored, even when it is a string. An absent estado is kept as
  // the JSON text "null".
  auto w = leer(R"({"nombre":"a","tipo":"bot","intervalo_esperado_s":60,"ultimo_reporte":"ignorado"})");
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->estado, "null");
  // The report time comes from the argument (100), not the body. The return value is the worker's
  // report count.
  EXPECT_EQ(registrar_reporte(workers, *w, 100), 1u);
  // The array form is positional: nombre, tipo, interval, estado. The nested estado is kept as
  // JSON.
  w = leer(R"(["a","relay",0,{"z":1,"a":[true]}])");
  ASSERT_TRUE(w.ok()) << w.error();
  // The second report replaces type, interval and estado, but the count carries over to 2.
  EXPECT_EQ(registrar_reporte(workers, *w, 200), 2u);
  ASSERT_EQ(workers.tablero.size(), 1u);
  const Worker& guardado = *workers.tablero.buscar("a");
  EXPECT_EQ(guardado.tipo, "relay");
  EXPECT_EQ(guardado.intervalo_esperado_s, 0u);
  EXPECT_EQ(guardado.ultimo_reporte, 200);

  // At 201 the interval-0 worker, last seen at 200, is silent for 1 s. The 3 is passed through as
  // the active HTLC count.
  auto vista = json::parse(vista_texto(workers, 3, 201));
  EXPECT_EQ(vista["workers_mudos"], 1);
  EXPECT_EQ(vista["workers_vivos"], 0);
  EXPECT_EQ(vista["htlcs_activos"], 3);
  EXPECT_EQ(vista["mudo"][0], (json{{"estado", {{"a", {true}}, {"z", 1}}},
                                    {"nombre", "a"},
                                    {"reportes", 2},
                                    {"silencio_s", 1},
                                    {"tipo", "relay"}}));
  // At 200 itself the same worker still counts as alive.
  EXPECT_EQ(resumir(workers, 200).vivos, 1u);

  const std::pair<std::string, std::string> fallos[] = {
      {R"({"nombre":"a","tipo":"bot"})", "missing field `intervalo_esperado_s`"},
      {R"({"nombre":"a","tipo":"bot","intervalo_esperado_s":-1})", "intervalo_esperado_s: invalid value: integer `-1`, expected u64"},
      {R"({"nombre":1,"tipo":"bot","intervalo_esperado_s":1})", "nombre: invalid type: integer `1`, expected a string"},
      {R"({"nombre":"a","nombre":"b","tipo":"bot","intervalo_esperado_s":1})", "duplicate field `nombre`"},
  };
  for (const auto& [texto, fallo] : fallos) {
    auto r = leer(texto);
    ASSERT_FALSE(r.ok()) << texto;
    EXPECT_EQ(r.error(), fallo);
  }
}

// ------------------------------------------------------------------------------------------
// Against the real binary.

TEST(SwarmServicio, ReportsBoardAndRefusals) {
  APOYO_SIN_FICHEROS_DE_SECRETO();
  apoyo::Servicio s;
  const auto p = s.puerto();
  auto r = apoyo::post_json(p, "/swarm/reporte", R"({"nombre":"w1","tipo":"bot","intervalo_esperado_s":60,"estado":"ok"})");
  EXPECT_EQ(r.cuerpo, R"({"ok":true,"reportes":1,"worker":"w1"})");
  r = apoyo::post_json(p, "/swarm/reporte", R"({"nombre":"w1","tipo":"relay","intervalo_esperado_s":60})");
  EXPECT_EQ(r.cuerpo, R"({"ok":true,"reportes":2,"worker":"w1"})");
  apoyo::post_json(p, "/swarm/reporte", R"({"nombre":"w0","tipo":"sensor","intervalo_esperado_s":0})");
  const std::int64_t reportado = marco::ahora_unix();

  // Refused before the handler: the frame's 422 and nothing stored.
  r = apoyo::post_json(p, "/swarm/reporte", R"({"nombre":"w2","tipo":"bot","intervalo_esperado_s":"60"})");
  EXPECT_EQ(r.estado, 422);
  EXPECT_EQ(r.cuerpo, "Failed to deserialize the JSON body into the target type: intervalo_esperado_s: invalid "
                      "type: string \"60\", expected u64");

  const std::int64_t ahora = marco::ahora_unix();
  // The second registration of H1 replaces the first. There is still one active HTLC, about 7200 s
  // remain, it is not urgent and it has no `cadena_destino`.
  r = apoyo::post_json(p, "/htlc/registrar", json{{"hash", "H1"}, {"expira_en", ahora + 3599}, {"cadena_destino", 5}}.dump());
  EXPECT_EQ(r.cuerpo, R"({"activos":1,"hash":"H1","ok":true})");
  r = apoyo::post_json(p, "/htlc/registrar", json{{"hash", "H1"}, {"expira_en", ahora + 7200}}.dump());
  EXPECT_EQ(r.cuerpo, R"({"activos":1,"hash":"H1","ok":true})");
  for (const char* malo : {R"({"hash":""})", R"({"hash":12})", "[]"}) {
    r = apoyo::post_json(p, "/htlc/registrar", malo);
    EXPECT_EQ(r.cuerpo, R"({"error":"falta el hash del HTLC","ok":false})") << malo;
  }
  auto htlc = apoyo::get(p, "/htlc").json();
  EXPECT_EQ(htlc["activos"], 1);
  ASSERT_EQ(htlc["htlc"].size(), 1u);
  EXPECT_EQ(htlc["htlc"][0]["urgente"], false);
  EXPECT_NEAR(htlc["htlc"][0]["segundos_restantes"].get<double>(), 7200, 3);
  EXPECT_TRUE(htlc["htlc"][0]["cadena_destino"].is_null());

  // A worker that expects to report constantly is silent once a second has gone by.
  while (marco::ahora_unix() <= reportado) std::this_thread::sleep_for(50ms);
  auto vista = apoyo::get(p, "/swarm").json();
  EXPECT_EQ(vista["workers_vivos"], 1);
  EXPECT_EQ(vista["workers_mudos"], 1);
  EXPECT_EQ(vista["htlcs_activos"], 1);
  EXPECT_EQ(vista["nota"], "el silencio es la señal: un worker que no reporta en 3x su intervalo esta caido");
  ASSERT_EQ(vista["vivo"].size(), 1u);
  EXPECT_EQ(vista["vivo"][0]["nombre"], "w1");
  EXPECT_EQ(vista["vivo"][0]["tipo"], "relay");
  EXPECT_EQ(vista["vivo"][0]["reportes"], 2);
  // w1's second report had no estado, and the replacement did not keep the first report's "ok".
  EXPECT_TRUE(vista["vivo"][0]["estado"].is_null());
  EXPECT_EQ(vista["mudo"][0]["nombre"], "w0");
  EXPECT_GE(vista["mudo"][0]["silencio_s"].get<std::int64_t>(), 1);
}

}  // namespace
}  // namespace swarm
