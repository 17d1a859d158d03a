#include "marco/fichero.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

TEST(Fichero, TheTwinIsNewAndPrivate) {
  // A link planted at the twin's name, to a file the service may write or to a name that does
  // not exist yet, is never followed: the save succeeds and the link's target stays as it was.
  namespace fs = std::filesystem;
  apoyo::DirTemporal dir;
  const std::string ruta = dir / "almacen.json";
  const fs::path victima = dir / "victima", ausente = dir / "ausente";
  {
    std::ofstream(victima) << "intacto";
  }
  for (const fs::path& destino : {victima, ausente, fs::path(ruta)}) {
    fs::remove(ruta + ".tmp");
    fs::create_symlink(destino, ruta + ".tmp");
    ASSERT_TRUE(escribir_atomico(ruta, "nuevo")) << destino;
    EXPECT_EQ(leer_fichero(ruta), "nuevo") << destino;
    EXPECT_FALSE(fs::is_symlink(ruta)) << destino;
    EXPECT_FALSE(fs::exists(fs::symlink_status(ruta + ".tmp"))) << destino;
    EXPECT_EQ(leer_fichero(victima), "intacto") << destino;
    EXPECT_FALSE(fs::exists(ausente)) << destino;
  }
  // A stale twin left by a crash is replaced, and the store is readable by its owner alone.
  {
    std::ofstream(ruta + ".tmp") << "viejo y mas largo";
  }
  ::chmod((ruta + ".tmp").c_str(), 0666);
  ASSERT_TRUE(escribir_atomico(ruta, "otro"));
  EXPECT_EQ(leer_fichero(ruta), "otro");
  struct stat st {};
  ASSERT_EQ(::stat(ruta.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace marco
