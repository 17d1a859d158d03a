#include "marco/fichero.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "apoyo/servicio.hpp"

namespace marco {
namespace {

TEST(Fichero, AtomicWriteAndSetAside) {
  apoyo::DirTemporal dir;
  const std::string ruta = dir / "almacen.json";
  EXPECT_FALSE(leer_fichero(ruta));
  ASSERT_TRUE(escribir_atomico(ruta, "uno"));
  ASSERT_TRUE(escribir_atomico(ruta, "dos"));
  EXPECT_EQ(leer_fichero(ruta), "dos");
  EXPECT_FALSE(std::filesystem::exists(ruta + ".tmp"));
  ASSERT_TRUE(apartar_ilegible(ruta));
  EXPECT_EQ(leer_fichero(ruta + ".ilegible"), "dos");
  EXPECT_FALSE(std::filesystem::exists(ruta));
  EXPECT_FALSE(escribir_atomico((dir / "no-existe/x").string(), "x"));
  EXPECT_FALSE(leer_fichero(dir.ruta().string()));  // a folder is not a file
}

}  // namespace
}  // namespace marco
