#include "amenazas/lote_federado.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "marco/json.hpp"

namespace federacion {
namespace {

using nlohmann::json;

// The reading of the frame's generic value, the reference: its verdict as the direct reader
// words it, with ports and flag bytes without repeats.
LecturaFederada por_valor(const std::string& cuerpo) {
  LecturaFederada l;
  auto doc = marco::json::parsear(cuerpo);
  if (!doc.ok()) {
    l.malformado = doc.error();
    return l;
  }
  auto r = leer_lote(*doc);
  if (!r.ok()) {
    l.rechazo = r.error();
    return l;
  }
  l.lote = std::move(*r);
  for (auto& a : l.lote.amenazas) {
    amenazas::sin_repetidos(a.puertos);
    amenazas::sin_repetidos(a.flags_tcp);
  }
  return l;
}

std::string describir(const LecturaFederada& l) {
  if (l.malformado) return "400 " + *l.malformado;
  if (l.rechazo) return "422 " + *l.rechazo;
  Tabla t;
  for (const auto& a : l.lote.amenazas) t.emplace(a.ip + "#" + std::to_string(t.size()), a);
  return "ok " + l.lote.nodo + " " + escribir_almacen(t);
}

json registro(int i) {
  return json{{"ip", "10.0.0." + std::to_string(i)}, {"clasificacion", "x"}, {"sondeos", 3},
              {"puertos", {22, 80, 22}},           {"flags_tcp", {2, 18, 2}}, {"ttl", 64},
              {"so_probable", "linux/unix"},       {"visto_en", {"a", "b", "a"}}, {"primer_visto", -5},
              {"ultimo_visto", 7}};
}

// Values put in place of a field, an element or a whole record.
const json kValores[] = {nullptr, true, 0, -0, 1, -1, 255, 256, 65535, 65536, 18446744073709551615u,
                         -9223372036854775807 - 1, 1.5, 2500.0, "", "texto", "\u00e9\n", json::array(),
                         json::array({1, 2}), json::array({"a"}), json::object(), json{{"ip", 1}}};

// The direct readers (Boost.JSON first, and the frame's parser alone) against the reading of the
// generic value, over batches whose fields, elements and records are replaced, removed, given
// twice, or written as arrays, and texts cut short: same verdict, same text, same records.
TEST(LoteFederado, ReadsAsTheGenericValueDoes) {
  std::mt19937 azar(11);
  auto uno = [&](std::size_t n) { return static_cast<std::size_t>(azar() % n); };
  const char* campos[] = {"ip", "clasificacion", "sondeos", "puertos", "flags_tcp", "ttl", "so_probable",
                          "visto_en", "primer_visto", "ultimo_visto", "otro"};
  for (int vuelta = 0; vuelta < 3000; ++vuelta) {
    json lote{{"nodo", "n"}, {"amenazas", json::array()}};
    const std::size_t n = 1 + uno(3);
    for (std::size_t i = 0; i < n; ++i) lote["amenazas"].push_back(registro(static_cast<int>(i)));
    std::string texto;
    for (std::size_t cambios = uno(3); cambios > 0; --cambios) {
      if (!lote.contains("amenazas") || !lote["amenazas"].is_array() || lote["amenazas"].size() != n) break;
      json& r = lote["amenazas"][uno(n)];
      const char* campo = campos[uno(std::size(campos))];
      const std::size_t cambio = uno(7);
      if (!r.is_object() && cambio <= 2) continue;
      switch (cambio) {
        case 0: r[campo] = kValores[uno(std::size(kValores))]; break;
        case 1: r.erase(campo); break;
        case 2:
          if (r.contains(campo) && r[campo].is_array() && !r[campo].empty())
            r[campo][uno(r[campo].size())] = kValores[uno(std::size(kValores))];
          break;
        case 3: lote["amenazas"][uno(n)] = kValores[uno(std::size(kValores))]; break;
        case 4: lote[uno(2) ? "nodo" : "amenazas"] = kValores[uno(std::size(kValores))]; break;
        case 5: lote.erase(uno(2) ? "nodo" : "amenazas"); break;
        default: {  // a record in array form, sometimes one value short or over
          if (!r.is_object()) break;
          json a = json::array();
          for (const char* c : campos)
            if (std::string_view(c) != "otro") a.push_back(r.value(c, json()));
          if (uno(3) == 0) a.erase(a.size() - 1);
          else if (uno(3) == 0) a.push_back(1);
          r = a;
        }
      }
    }
    texto = lote.dump();
    switch (uno(8)) {
      case 0: texto = texto.substr(0, uno(texto.size())); break;                          // cut short
      case 1: texto.insert(texto.size() - 1, R"(,"nodo":"m")"); break;                   // maybe a key twice
      case 2: texto.insert(1, R"("otro":{"x":[1,2,{"y":null}]},)"); break;              // ignored
      case 3: texto.insert(0, "\xEF\xBB\xBF"); break;                                     // byte-order mark
      case 4:  // the batch in array form
        texto = json::array({lote.value("nodo", json()), lote.value("amenazas", json())}).dump();
        break;
      default: break;
    }
    const std::string esperado = describir(por_valor(texto));
    EXPECT_EQ(describir(leer_lote_cuerpo(texto)), esperado) << texto;
    EXPECT_EQ(describir(leer_lote_cuerpo_referencia(texto)), esperado) << texto;
  }
}

TEST(LoteFederado, DeepAndDuplicateCasesReadAsTheGenericValueDoes) {
  const std::string hondo = std::string(marco::json::kProfundidadMaxima + 1, '[');
  const std::string casos[] = {
      R"({"nodo":"n","amenazas":[],"nodo":"m"})",
      R"({"nodo":"n","amenazas":[{"ip":"a","ip":"b"}]})",
      R"({"nodo":1,"amenazas":[{"ip":"a"}]})",
      R"({"amenazas":[{"ip":"a"}]})",
      R"(["n",[],3])",
      R"(["n"])",
      R"({"nodo":"n","amenazas":[["a","x",1,[],[],1,"x",[],0,0,9]]})",
      R"({"nodo":"n","amenazas":[["a","x",1,[-0],[],1,"x",[],-0,0]]})",
      R"({"nodo":"n","amenazas":[],"x":)" + hondo + "]",
      R"({"nodo":"n","amenazas":[],"x":)" + std::string(marco::json::kProfundidadMaxima - 1, '[') +
          std::string(marco::json::kProfundidadMaxima - 1, ']') + "}",
      "",
      "  ",
      R"("lote")",
  };
  for (const auto& t : casos) {
    const std::string esperado = describir(por_valor(t));
    EXPECT_EQ(describir(leer_lote_cuerpo(t)), esperado) << t;
    EXPECT_EQ(describir(leer_lote_cuerpo_referencia(t)), esperado) << t;
  }
}

}  // namespace
}  // namespace federacion
