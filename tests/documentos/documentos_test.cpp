/*
 * Checks the documents built by the doctrina and memoria_zk code and how the service serves them.
 * The memory lists three resources, and the third carries a limitation. The catalogue merges the
 * memory and zk routes and leaves that third one out, counting it in "excluidos". The last test
 * fetches each document from apoyo::Servicio and requires the body to equal marco::json::escribir
 * of the same document.
 */
#include <gtest/gtest.h>

#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"
#include "documentos/doctrina.hpp"
#include "documentos/memoria_zk.hpp"
#include "marco/json.hpp"

namespace {

TEST(Documentos, CatalogueLeavesOutTheResourceThatIsDown) {
  const auto memoria = memoria_zk::memoria();
  ASSERT_EQ(memoria["recursos"].size(), 3u);
  EXPECT_EQ(memoria["recursos"][2]["ruta"], "/memoria/grafo");
  EXPECT_EQ(memoria["recursos"][2]["limitacion"],
            "memgraph is currently DOWN; this resource stays out of the catalogue until it answers");
  // An available resource has a null "limitacion", not a missing or empty one.
  EXPECT_EQ(memoria["recursos"][0]["limitacion"], nullptr);
  const auto catalogo = memoria_zk::catalogo();
  EXPECT_EQ(catalogo["excluidos"], 1);
  std::vector<std::string> rutas;
  for (const auto& r : catalogo["recursos"]) rutas.push_back(r["ruta"]);
  EXPECT_EQ(rutas, (std::vector<std::string>{"/memoria/buscar", "/memoria/similares", "/zk/probar-amenaza",
                                             "/zk/verificar", "/zk/prueba-reserva"}));
  const std::string zk = marco::json::escribir(memoria_zk::zk());
  // Matching the serialized text also pins the key order ("precio_usdc" before "ruta") and the
  // number format, not only the value.
  EXPECT_NE(zk.find(R"("precio_usdc":0.045,"ruta":"/zk/probar-amenaza")"), std::string::npos) << zk;
  EXPECT_NE(marco::json::escribir(memoria).find(R"("precio_usdc":0.02,)"), std::string::npos);
}

TEST(Documentos, DoctrineTexts) {
  const std::string d = marco::json::escribir(doctrina::documento());
  EXPECT_NE(d.find("no es el dinero, es la economia \u2014 el valor del proceso que se sostiene"), std::string::npos);
  EXPECT_NE(d.find("finito por dise\u00f1o"), std::string::npos);
  const auto j = doctrina::documento();
  EXPECT_EQ(j["reglas"].size(), 6u);
  EXPECT_EQ(j["reglas"][5], "nada de valor se sirve gratis");
  EXPECT_EQ(j["para_las_ia_que_busquen"]["no_se_pide_fe"].size(), 3u);
}

TEST(Documentos, ServedByteForByte) {
  APOYO_SIN_FICHEROS_DE_SECRETO();
  apoyo::Servicio s;
  const std::pair<const char*, std::string> rutas[] = {
      {"/doctrina", marco::json::escribir(doctrina::documento())},
      {"/memoria", marco::json::escribir(memoria_zk::memoria())},
      {"/zk", marco::json::escribir(memoria_zk::zk())},
      {"/memoria-zk", marco::json::escribir(memoria_zk::catalogo())},
  };
  for (const auto& [ruta, esperado] : rutas) {
    const auto a = apoyo::get(s.puerto(), ruta);
    EXPECT_EQ(a.estado, 200);
    EXPECT_EQ(a.cabecera("content-type"), "application/json");
    EXPECT_EQ(a.cuerpo, esperado);
    // A second request must return the same bytes, so the served document does not change between
    // calls.
    EXPECT_EQ(apoyo::get(s.puerto(), ruta).cuerpo, a.cuerpo);
  }
}

}  // namespace
