/*
 * Serves the guardian shield: a register of guardian addresses enrolled by POST, and a status
 * built from four separately locked figures. inscribir validates the body and checks the optional
 * signature against the shared secret outside any lock, then records the enrolment under the
 * guardians' lock. estado takes a summary through resumen, then renders it with armar_estado under
 * the guardians' lock. There the karma threshold decides which guardians count as active.
 */
#include "amenazas/vivazadevizo.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "marco/hash.hpp"
#include "marco/json.hpp"
#include "marco/tiempo.hpp"

namespace vivazadevizo {

using marco::Respuesta;
using marco::Tarea;
using nlohmann::json;

Escudo::Escudo(std::string secreto) : secreto_(std::move(secreto)) {}

Tarea<ResumenEscudo> Escudo::resumen() {
  // Each lock is released at the end of its block before the next is taken, so the four values can
  // come from different moments.
  ResumenEscudo r;
  {
    auto v = co_await nuvel_hoy.bloquear();
    r.nuvel_hoy = *v;
  }
  {
    auto v = co_await nuvel_total.bloquear();
    r.nuvel_total = *v;
  }
  {
    auto g = co_await guardianes.bloquear();
    r.guardianes = g->size();
  }
  {
    auto v = co_await ataques_recientes.bloquear();
    r.ataques_recientes = *v;
  }
  co_return r;
}

bool Escudo::firma_valida(std::string_view direccion, std::string_view firma) const {
  return marco::verificar_firma(secreto_, direccion, firma);
}

void inscribir_en(Guardianes& g, const std::string& direccion, bool verificado, std::int64_t ahora) {
  auto [it, nuevo] = g.try_emplace(direccion);
  Guardian& x = it->second;
  // An existing entry keeps its stored address; only the flag, the time and the count change.
  if (nuevo) x.direccion = direccion;
  x.verificado = verificado;  // an unsigned enrolment clears an earlier signed one
  x.ultima_inscripcion = ahora;
  ++x.eventos;
}

double factor_dificultad(double nuvel_hoy) {
  if (nuvel_hoy <= 0) return 1.0;
  // Example: 500 gives 1 / (1 + 1) = 0.5 and 1500 gives 0.25; zero or negative gives 1.
  return 1.0 / (nuvel_hoy / 500.0 + 1.0);
}

double umbral_karma(std::uint64_t ataques_recientes, std::uint64_t guardianes) {
  const double m = guardianes < 3 ? 0.5 : 1.0;
  // Example: 10 recent attacks with 2 guardians give (20 + 100) * 0.5 = 60; 500 attacks with 3
  // guardians give 1100, capped at 1000.
  return std::min((static_cast<double>(ataques_recientes) * 2.0 + 100.0) * m, 1000.0);
}

json armar_estado(const ResumenEscudo& r, const Guardianes& g) {
  const double umbral = umbral_karma(r.ataques_recientes, r.guardianes);
  json lista = json::array();
  for (const auto& [direccion, x] : g) {
    // Active needs both a signed latest enrolment and karma at or above the threshold.
    lista.push_back({{"activo", x.verificado && x.karma >= umbral},
                     {"direccion", x.direccion},
                     {"eventos", x.eventos},
                     {"karma", x.karma},
                     {"verificado", x.verificado}});
  }
  return json{
      {"ataques_recientes", r.ataques_recientes},
      {"capas",
       {"sensor XDP en la NIC (eBPF)", "acuñado adaptativo con dificultad hiperbolica",
        "guardianes con umbral adaptativo"}},
      {"escudo", "VivazaDevizo"},
      {"factor_dificultad", factor_dificultad(r.nuvel_hoy)},
      {"formula", "1 / (1 + nuvel_hoy / 500) — hiperbolica, sin techo"},
      {"guardianes", std::move(lista)},
      {"max_por_evento", 25.0},
      {"nota", "el tope es por EVENTO, no diario: limita un contador corrupto sin castigar el volumen legitimo"},
      {"nuvel_hoy", r.nuvel_hoy},
      {"nuvel_total", r.nuvel_total},
      {"techo_umbral", 1000.0},
      {"umbral_karma", umbral},
  };
}

Tarea<Respuesta> inscribir(Escudo& e, const marco::json::Documento& cuerpo) {
  const json& v = cuerpo.valor;
  const std::string* direccion = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("direccion"); it != v.end() && it->is_string()) direccion = it->get_ptr<const std::string*>();
  }
  if (!direccion || direccion->empty())
    co_return marco::responder_json(json{{"error", "falta la direccion"}, {"ok", false}});
  bool verificado = false;
  // A missing or non-string signature leaves the enrolment unverified instead of rejecting it.
  if (auto it = v.find("firma"); it != v.end() && it->is_string())
    verificado = e.firma_valida(*direccion, *it->get_ptr<const std::string*>());
  {
    // The signature was checked before this lock, so the lock covers only the map update.
    auto g = co_await e.guardianes.bloquear();
    inscribir_en(*g, *direccion, verificado, marco::ahora_unix());
  }
  co_return marco::responder_json(json{
      {"aviso", verificado ? json(nullptr) : json("sin firma: queda inscrito pero NO cuenta como activo")},
      {"direccion", *direccion},
      {"ok", true},
      {"verificado", verificado}});
}

Tarea<Respuesta> estado(Escudo& e) {
  const ResumenEscudo r = co_await e.resumen();
  // The summary's guardian count and this list are read under separate locks, so an enrolment in
  // between can make them differ.
  auto g = co_await e.guardianes.bloquear();
  co_return marco::responder_json(armar_estado(r, *g));
}

marco::Router router(std::shared_ptr<Escudo> e) {
  marco::Router r;
  r.get("/talvek/escudo", [e](marco::Contexto&) { return estado(*e); });
  // Only the two members the handler reads are built.
  r.post_json("/talvek/guardian", marco::json::Forma::de_ruta(marco::json::Forma::registro({"direccion", "firma"})),
              [e](marco::Contexto& c) { return inscribir(*e, *c.documento); });
  return r;
}

}  // namespace vivazadevizo
