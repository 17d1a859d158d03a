/*
 * Builds a chat-completions request that asks a model to pick one tool from a list, sends it, and
 * reads the tool name and reason back out of the reply. consultar_modelo uses cuerpo_consulta,
 * which embeds texto_sistema as the system message and the observation as the user message, then
 * passes the reply body to leer_respuesta_modelo. A failed request and every malformed step of the
 * reply both end as an empty optional, so callers cannot tell them apart.
 */
#include "operador/modelo.hpp"

#include <chrono>

#include "marco/cliente.hpp"
#include "marco/json.hpp"
#include "operador/mirel.hpp"

namespace mirel {

using nlohmann::json;

// Tool names are joined with ", ", so tools a and b give "a, b", and an empty list leaves the list
// part of the prompt blank. The prompt also carries one worked input and output pair.
std::string texto_sistema(const std::vector<Herramienta>& lista) {
  std::string nombres;
  for (const auto& h : lista) {
    if (!nombres.empty()) nombres += ", ";
    nombres += h.nombre;
  }
  return "Eres Mirel, operadora de VelmoraChain.\nElige UNA herramienta de esta lista: " + nombres +
         "\nEjemplo. Entrada: 'swarm: 1 vivos, 3 mudos'. Salida: "
         "{\"herramienta\":\"alertar_workers_caidos\",\"razon\":\"3 workers caidos\"}\n"
         "No repitas los datos. Solo el objeto JSON.";
}

std::string cuerpo_consulta(const std::string& modelo, const std::vector<Herramienta>& lista,
                            const std::string& observacion) {
  // The low temperature, the 120-token cap and the json_object response format all push the model
  // toward a short, bare JSON object.
  return marco::json::escribir(json{
      {"max_tokens", 120},
      {"messages",
       json::array({{{"content", texto_sistema(lista)}, {"role", "system"}},
                    {{"content", observacion}, {"role", "user"}}})},
      {"model", modelo},
      {"response_format", {{"type", "json_object"}}},
      {"temperature", 0.1},
  });
}

// Walks choices[0].message.content, returning nothing as soon as a level is missing or has the
// wrong type; later choices are ignored.
std::optional<std::pair<std::string, std::string>> leer_respuesta_modelo(std::string_view cuerpo) {
  auto doc = marco::json::parsear(cuerpo);
  if (!doc.ok()) return std::nullopt;
  const json& r = doc->valor;
  if (!r.is_object()) return std::nullopt;
  auto choices = r.find("choices");
  if (choices == r.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const json& primera = (*choices)[0];
  if (!primera.is_object()) return std::nullopt;
  auto mensaje = primera.find("message");
  if (mensaje == primera.end() || !mensaje->is_object()) return std::nullopt;
  auto contenido = mensaje->find("content");
  if (contenido == mensaje->end() || !contenido->is_string()) return std::nullopt;
  const std::string& texto = contenido->get_ref<const std::string&>();
  // The model may wrap the object in prose: from the first "{" to the last "}".
  const auto inicio = texto.find('{');
  const auto fin = texto.rfind('}');
  // A reply such as "} then {" has fin < inicio and is rejected. For "ok {\"a\":1} end", inicio is
  // 3 and fin is 9, so the slice is 7 characters long.
  if (inicio == std::string::npos || fin == std::string::npos || fin < inicio) return std::nullopt;
  auto objeto = marco::json::parsear(std::string_view(texto).substr(inicio, fin - inicio + 1));
  if (!objeto.ok() || !objeto->valor.is_object()) return std::nullopt;
  auto herramienta = objeto->valor.find("herramienta");
  if (herramienta == objeto->valor.end() || !herramienta->is_string()) return std::nullopt;
  // The tool name is required, but the reason falls back to this text when it is missing or not a
  // string. The name is not checked against the offered list.
  std::string razon = "decision del modelo";
  if (auto z = objeto->valor.find("razon"); z != objeto->valor.end() && z->is_string()) razon = z->get<std::string>();
  return std::pair{herramienta->get<std::string>(), std::move(razon)};
}

marco::Tarea<std::optional<std::pair<std::string, std::string>>> consultar_modelo(
    std::string endpoint, std::string modelo, std::vector<Herramienta> lista, std::string observacion) {
  marco::cliente::Solicitud s;
  s.metodo = marco::Metodo::post;
  s.url = endpoint + "/v1/chat/completions";  // verbatim: a trailing slash gives a double one
  s.cuerpo = cuerpo_consulta(modelo, lista, observacion);
  s.tipo_contenido = "application/json";
  // The request is given a 20-second limit.
  s.limite = std::chrono::seconds(20);
  auto r = co_await marco::cliente::pedir(std::move(s));
  if (!r.ok()) co_return std::nullopt;
  co_return leer_respuesta_modelo(r->cuerpo);
}

}  // namespace mirel
