#include "marco/almacen.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "apoyo/servicio.hpp"
#include "marco/fichero.hpp"

namespace marco {
namespace {

namespace fs = std::filesystem;

const AvisosAlmacen kAvisos{
    [](const std::string& ruta, const std::string& motivo) { return "[prueba] " + ruta + " apartado: " + motivo; },
    [](const std::string& ruta, const std::string& motivo) { return "[prueba] " + ruta + " no apartado: " + motivo; },
};

// A store reads "bueno" and nothing else.
struct Lectura {
  std::optional<std::string> por_apartar;
  std::string consola;
  int leidos = 0;
};
Lectura cargar(const std::string& ruta) {
  Lectura l;
  testing::internal::CaptureStderr();
  l.por_apartar = cargar_almacen(ruta, kAvisos, [&l](std::string_view texto) -> std::optional<std::string> {
    ++l.leidos;
    if (texto == "bueno") return std::nullopt;
    return "no es bueno";
  });
  l.consola = testing::internal::GetCapturedStderr();
  return l;
}

TEST(Almacen, StartUpReadsOrSetsAside) {
  apoyo::DirTemporal dir;
  const std::string ruta = dir / "almacen.json";

  auto l = cargar(ruta);  // no file: nothing to read, nothing said
  EXPECT_FALSE(l.por_apartar);
  EXPECT_EQ(l.leidos, 0);
  EXPECT_EQ(l.consola, "");

  ASSERT_TRUE(escribir_atomico(ruta, "bueno"));
  l = cargar(ruta);
  EXPECT_FALSE(l.por_apartar);
  EXPECT_EQ(l.leidos, 1);
  EXPECT_EQ(l.consola, "");
  EXPECT_EQ(leer_fichero(ruta), "bueno");

  ASSERT_TRUE(escribir_atomico(ruta, "malo"));
  l = cargar(ruta);
  EXPECT_FALSE(l.por_apartar);
  EXPECT_EQ(l.consola, "[prueba] " + ruta + " apartado: no es bueno\n");
  EXPECT_FALSE(fs::exists(ruta));
  EXPECT_EQ(leer_fichero(ruta + ".ilegible"), "malo");

  // A name that cannot be read as a file (a link to nowhere) is set aside as well.
  fs::create_symlink(dir / "nada", ruta);
  l = cargar(ruta);
  EXPECT_EQ(l.leidos, 0);
  EXPECT_EQ(l.consola, "[prueba] " + ruta + " apartado: no se puede leer\n");
  EXPECT_TRUE(fs::is_symlink(ruta + ".ilegible"));

  // A folder in the file's place is left alone.
  const std::string carpeta = dir / "carpeta";
  fs::create_directory(carpeta);
  l = cargar(carpeta);
  EXPECT_FALSE(l.por_apartar);
  EXPECT_EQ(l.consola, "");
  EXPECT_TRUE(fs::is_directory(carpeta));
}

// The move aside fails (a folder that is not empty holds the .ilegible name): nothing is
// written over the file until a later save manages the move, which it reports then.
TEST(Almacen, WhatCouldNotBeSetAsideIsNeverWrittenOver) {
  apoyo::DirTemporal dir;
  const std::string ruta = dir / "almacen.json";
  ASSERT_TRUE(escribir_atomico(ruta, "malo"));
  fs::create_directories(ruta + ".ilegible/ocupado");
  auto l = cargar(ruta);
  ASSERT_EQ(l.por_apartar, "no es bueno");
  EXPECT_EQ(l.consola, "[prueba] " + ruta + " no apartado: no es bueno\n");

  Almacen a(ruta, kAvisos, l.por_apartar);
  EXPECT_TRUE(a.por_apartar());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(a.guardar("nuevo"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // said once, at start-up
  EXPECT_EQ(leer_fichero(ruta), "malo");
  EXPECT_FALSE(fs::exists(ruta + ".tmp"));

  fs::remove_all(ruta + ".ilegible");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(a.guardar("nuevo"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[prueba] " + ruta + " apartado: no es bueno\n");
  EXPECT_FALSE(a.por_apartar());
  EXPECT_EQ(leer_fichero(ruta + ".ilegible"), "malo");
  EXPECT_EQ(leer_fichero(ruta), "nuevo");
  EXPECT_TRUE(a.guardar("otro"));
  EXPECT_EQ(leer_fichero(ruta + ".ilegible"), "malo");  // moved once
  EXPECT_EQ(leer_fichero(ruta), "otro");

  Almacen sin_carpeta((dir / "no/existe.json").string(), kAvisos);
  EXPECT_FALSE(sin_carpeta.guardar("x"));
}

}  // namespace
}  // namespace marco
