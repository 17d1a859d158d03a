/*
 * Serves the operator's status document, which combines fixed text on its limits and permissions
 * with figures drawn from the action log. estado snapshots the log and the enabled flag, taking
 * their locks one after the other and never both at once, then builds the JSON from the copies
 * with no lock held. router binds the GET route to estado.
 */
#include "operador/operadora.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace operadora {

using nlohmann::json;

// Only the exact text "false" disables; an absent value, "False" or "0" all leave it enabled.
bool activa_desde(const std::optional<std::string>& valor) { return !(valor && *valor == "false"); }

json documento(bool activa, const std::vector<Accion>& acciones) {
  // An action counts as closed once acerto holds a value, and it is a hit when that value is true.
  std::uint64_t cerradas = 0, aciertos = 0;
  for (const auto& a : acciones) {
    if (a.acerto) {
      ++cerradas;
      if (*a.acerto) ++aciertos;
    }
  }
  // The percentage is computed only when at least one action is closed, so the division never sees
  // zero; 2 hits out of 3 closed give "66.7%".
  std::string tasa = "sin historial aun";
  if (cerradas > 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f%%", static_cast<double>(aciertos) / static_cast<double>(cerradas) * 100.0);
    tasa = buf;
  }
  json ultimas = json::array();
  // Iterates from the end of the log and stops at ten, so the last ten entries appear in reverse
  // order. acerto and resultado become null while they are unset.
  for (auto it = acciones.rbegin(); it != acciones.rend() && ultimas.size() < 10; ++it) {
    ultimas.push_back({{"acerto", it->acerto ? json(*it->acerto) : json(nullptr)},
                       {"esperado", it->esperado},
                       {"momento", it->momento},
                       {"por_que", it->por_que},
                       {"que", it->que},
                       {"resultado", it->resultado ? json(*it->resultado) : json(nullptr)}});
  }
  // Apart from activa and the rastro counts, every member here is fixed text. acciones_registradas
  // counts open actions as well as closed ones.
  return json{
      {"activa", activa},
      {"limites_treasury",
       {{"atomico",
         "30% — SOLO cuando la operacion es atomica (se completa entera o no ocurre); la unica perdida posible es la "
         "comision"},
        {"cuando_se_comprueba", "ANTES de ejecutar. Un limite que se verifica despues no es un limite"},
        {"ordinario", "10% — tope habitual y para futuros: si sale mal, la red sigue con el 90% intacto"},
        {"se_mide_sobre",
         "el total ya comprometido, no sobre cada operacion suelta: tres del 30% suman 90% sin que ninguna dispare el "
         "limite por si misma"},
        {"techo_absoluto",
         "80% — nunca se cruza. Un treasury al 100% expuesto no es treasury, es una apuesta con otro nombre"}}},
      {"necesita_autorizacion",
       {{"acciones",
         json::array({"mover fondos de sovereign (no tiene la llave)", "apagar el ultimo nodo de una region",
                      "cambiar el consenso"})},
        {"por_que",
         "son acciones sin vuelta atras. Una operadora que puede destruir el sistema que sostiene no es autonoma, es "
         "un riesgo con permisos"}}},
      {"puede_sola",
       json::array({"reiniciar servicios degradados", "levantar infraestructura paralela si cae una (regla de 2)",
                    "anclar hashes de binarios y doctrina en la cadena", "pagar comisiones desde mirel-ops",
                    "repartir la monetizacion 30/70"})},
      {"rastro",
       {{"aciertos", aciertos},
        {"acciones_registradas", acciones.size()},
        {"cerradas", cerradas},
        {"como_funciona", "la prediccion se escribe ANTES de ejecutar; una prediccion escrita despues no vale nada"},
        {"tasa_acierto", tasa}}},
      {"revertir", "poner MIREL_OPERADORA=false y reiniciar: observa y anota, pero no ejecuta"},
      {"rol", "operadora"},
      {"ultimas", std::move(ultimas)},
  };
}

// The log is copied so the JSON is built without a lock held. Because the two locks are taken
// separately, the flag and the log may come from slightly different moments.
marco::Tarea<marco::Respuesta> estado(Operadora& o) {
  std::vector<Accion> copia;
  {
    auto a = co_await o.acciones.bloquear();
    copia = *a;
  }
  bool activa = false;
  {
    auto f = co_await o.activa.bloquear();
    activa = *f;
  }
  co_return marco::responder_json(documento(activa, copia));
}

marco::Router router(std::shared_ptr<Operadora> o) {
  marco::Router r;
  // The lambda holds the shared_ptr, which keeps the Operadora alive for as long as the route
  // exists.
  r.get("/mirel/operadora", [o](marco::Contexto&) { return estado(*o); });
  return r;
}

}  // namespace operadora
