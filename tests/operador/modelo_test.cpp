/*
 * Tests how the model consultation is built, how its reply is read and how it behaves on the
 * network. `cuerpo_consulta` is checked byte for byte. `leer_respuesta_modelo` gets a table of
 * reply bodies, each paired with the tool and reason it must yield, or with nothing.
 * `consultar_modelo` runs as a coroutine on a fresh io_context against a fake HTTP server. The
 * server records every request it gets, so the test can check the target, headers and body sent.
 * The test also expects an empty result from an oversized body, a closed port and a server that
 * stalls.
 */
#include "operador/modelo.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "apoyo/servidor_falso.hpp"
#include "operador/mirel.hpp"

namespace mirel {
namespace {

namespace asio = boost::asio;
using marco::Tarea;
using Par = std::optional<std::pair<std::string, std::string>>;

// Puts the text as the content of the first choice's message in a chat-completion reply, the shape
// `leer_respuesta_modelo` unwraps.
std::string respuesta_con(const std::string& contenido) {
  return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", contenido}}}}}}}.dump();
}

// Compares exact bytes, keys in sorted order, so any change to the prompt wording, tool list,
// `max_tokens`, temperature or response format breaks it. The observation is sent unchanged as the
// user message.
TEST(Modelo, RequestBodyIsExact) {
  EXPECT_EQ(cuerpo_consulta("mi-modelo", herramientas(), "amenazas: 1 IPs"),
            R"({"max_tokens":120,"messages":[{"content":"Eres Mirel, operadora de VelmoraChain.\nElige UNA herramienta )"
            R"(de esta lista: alertar_workers_caidos, bloquear_barridos, revisar_flujo, reiniciar_servicio, pagar_vps, )"
            R"(escalar_nodos\nEjemplo. Entrada: 'swarm: 1 vivos, 3 mudos'. Salida: {\"herramienta\":\"alertar_workers_caidos\",)"
            R"(\"razon\":\"3 workers caidos\"}\nNo repitas los datos. Solo el objeto JSON.","role":"system"},)"
            R"({"content":"amenazas: 1 IPs","role":"user"}],"model":"mi-modelo","response_format":{"type":"json_object"},)"
            R"("temperature":0.1})");
}

TEST(Modelo, ReadingTheAnswer) {
  using P = std::pair<std::string, std::string>;
  // The cases show the reader parsing the content's span from the first "{" to the last "}". It
  // requires a string "herramienta", extra fields are ignored, and "decision del modelo" stands in
  // when "razon" is absent or not a string. An envelope without a content string gives nullopt.
  const std::pair<std::string, Par> casos[] = {
      {respuesta_con(R"({"herramienta":"bloquear_barridos","razon":"r"})"), P{"bloquear_barridos", "r"}},
      {respuesta_con(R"(claro: {"herramienta":"revisar_flujo"} listo)"), P{"revisar_flujo", "decision del modelo"}},
      {respuesta_con(R"(x {"herramienta":"pagar_vps","razon":"a","extra":{"b":{}}} y)"), P{"pagar_vps", "a"}},
      {respuesta_con(R"({"herramienta":"h","razon":5})"), P{"h", "decision del modelo"}},
      {respuesta_con(R"(} antes {)"), std::nullopt},
      {respuesta_con("sin llaves"), std::nullopt},
      {respuesta_con(R"({"herramienta":7})"), std::nullopt},
      {respuesta_con(R"({"razon":"x"})"), std::nullopt},
      {respuesta_con(R"({"herramienta":"a"} y {"b":1})"), std::nullopt},  // first "{" to last "}" is not JSON
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
      {R"({"choices":{"0":1}})", std::nullopt},
      {"no es json", std::nullopt},
      {"[]", std::nullopt},
  };
  // The body is streamed on failure so the failing row can be told apart.
  for (const auto& [cuerpo, esperado] : casos) EXPECT_EQ(leer_respuesta_modelo(cuerpo), esperado) << cuerpo;
}

// The result is written through a reference because `co_spawn` with `detached` discards whatever
// the coroutine returns.
Tarea<void> consultar(std::string url, Par& salida) {
  salida = co_await consultar_modelo(std::move(url), "m", herramientas(), "obs");
}

// `salida` starts as a sentinel pair, so a consultation that never finished shows up as
// {"sin","respuesta"} rather than as nullopt.
Par preguntar(const std::string& url) {
  asio::io_context ioc;
  Par salida{{"sin", "respuesta"}};
  asio::co_spawn(ioc, consultar(url, salida), asio::detached);
  ioc.run();
  return salida;
}

TEST(Modelo, AgainstARealEndpoint) {
  apoyo::ServidorFalso endpoint([](const apoyo::PeticionRecibida&) {
    return apoyo::Contestacion{500, respuesta_con(R"({"herramienta":"escalar_nodos","razon":"pico"})")};
  });
  // A 500 with a valid body is read like a 200; the base URL is used verbatim.
  EXPECT_EQ(preguntar(endpoint.url()), (std::pair<std::string, std::string>{"escalar_nodos", "pico"}));
  // A trailing slash is not trimmed, so the request target becomes "//v1/chat/completions".
  EXPECT_EQ(preguntar(endpoint.url() + "/"), (std::pair<std::string, std::string>{"escalar_nodos", "pico"}));
  const auto pedidas = endpoint.recibidas();
  ASSERT_EQ(pedidas.size(), 2u);
  EXPECT_EQ(pedidas[0].metodo, "POST");
  EXPECT_EQ(pedidas[0].objetivo, "/v1/chat/completions");
  EXPECT_EQ(pedidas[1].objetivo, "//v1/chat/completions");
  EXPECT_EQ(pedidas[0].cabeceras.at("content-type"), "application/json");
  EXPECT_EQ(pedidas[0].cuerpo, cuerpo_consulta("m", herramientas(), "obs"));
  // No authorization header is sent.
  EXPECT_EQ(pedidas[0].cabeceras.count("authorization"), 0u);

  // 9 << 20 is 9 MiB of spaces, a body the consultation must refuse rather than read.
  endpoint.cambiar([](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{200, std::string(9 << 20, ' ')}; });
  EXPECT_EQ(preguntar(endpoint.url()), std::nullopt);  // a huge body is no answer
  EXPECT_EQ(preguntar("http://127.0.0.1:9"), std::nullopt);  // nobody listens
}

// The server holds its reply 40 s. The bounds of 19.9 s and 25 s show the consultation gives up
// after about 20 s, without returning early and without waiting for the server.
TEST(Modelo, AHangEndsAtTheLimit) {
  apoyo::ServidorFalso endpoint([](const apoyo::PeticionRecibida&) {
    return apoyo::Contestacion{200, respuesta_con(R"({"herramienta":"x"})"), "application/json", std::chrono::seconds(40)};
  });
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(preguntar(endpoint.url()), std::nullopt);
  const auto tardo = std::chrono::steady_clock::now() - inicio;
  EXPECT_GE(tardo, std::chrono::milliseconds(19900));
  EXPECT_LT(tardo, std::chrono::seconds(25));
}

}  // namespace
}  // namespace mirel
