// The published documents against golden bytes kept beside this test (dorados/), written by the
// code as it stood before the documents' writer was shared: a change in any byte of a served
// document is a change of the document, not of its writer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apoyo/cliente.hpp"
#include "apoyo/servicio.hpp"

namespace {

std::string dorado(const std::string& nombre) {
  std::ifstream f(std::string(VELMORA_RAIZ) + "/tests/documentos/dorados/" + nombre, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Documentos, PublishedDocumentsAreTheGoldenBytes) {
  if (!apoyo::sin_ficheros_de_secreto()) GTEST_SKIP() << "this machine has a secret file";
  apoyo::Servicio s;
  const std::pair<const char*, const char*> documentos[] = {
      {"/doctrina", "doctrina.json"},
      {"/memoria", "memoria.json"},
      {"/zk", "zk.json"},
      {"/memoria-zk", "memoria-zk.json"},
      {"/mirel/constitucion", "mirel_constitucion.json"},
      {"/mirel/operadora", "mirel_operadora.json"},
      {"/minero/info", "minero_info.json"},  // names the node's address of apoyo::Servicio
  };
  for (const auto& [ruta, fichero] : documentos) {
    const std::string esperado = dorado(fichero);
    ASSERT_FALSE(esperado.empty()) << fichero;
    const auto a = apoyo::get(s.puerto(), ruta);
    EXPECT_EQ(a.estado, 200) << ruta;
    EXPECT_EQ(a.cuerpo, esperado) << ruta;
  }
  // The treasury's rules are fixed; the rest of its document moves with the clock and the book.
  const std::string reglas = dorado("tesoreria_reglas.json");
  ASSERT_FALSE(reglas.empty());
  for (const char* ruta : {"/tesoreria", "/mirel/tesoreria"})
    EXPECT_NE(apoyo::get(s.puerto(), ruta).cuerpo.find("\"reglas\":" + reglas + ","), std::string::npos) << ruta;
}

}  // namespace
