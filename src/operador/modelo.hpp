// The grey-zone consultation of an OpenAI-compatible chat-completions endpoint: one request,
// one tool name (and a reason) or no answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marco/tarea.hpp"

namespace mirel {

struct Herramienta;

std::string texto_sistema(const std::vector<Herramienta>& lista);
// The request body, members in ascending key order.
std::string cuerpo_consulta(const std::string& modelo, const std::vector<Herramienta>& lista,
                            const std::string& observacion);
// The (tool, reason) in a reply body, or nothing.
std::optional<std::pair<std::string, std::string>> leer_respuesta_modelo(std::string_view cuerpo);

// POST <endpoint>/v1/chat/completions with a fresh client limited to 20 s.
marco::Tarea<std::optional<std::pair<std::string, std::string>>> consultar_modelo(
    std::string endpoint, std::string modelo, std::vector<Herramienta> lista, std::string observacion);

}  // namespace mirel
