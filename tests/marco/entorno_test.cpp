/*
 * Checks how the port is read from its optional text setting, and the order in which the secret is
 * taken from a list of files or else from a variable.
 */
#include "marco/entorno.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "apoyo/servicio.hpp"
#include "marco/secreto.hpp"

namespace marco {
namespace {

// Accepted: plain decimal digits in 0 to 65535, with at most one leading plus and any leading
// zeros. An unset value, empty text, spaces, a minus sign, exponents and values out of range all
// fall back to 5001.
TEST(Entorno, Port) {
  const std::pair<std::optional<std::string>, std::uint16_t> casos[] = {
      {std::nullopt, 5001}, {"8151", 8151}, {"+8151", 8151}, {"08151", 8151}, {"65535", 65535}, {"0", 0},
      {"70000", 5001},      {"65536", 5001}, {"abc", 5001},    {"", 5001},       {"+", 5001},       {"-1", 5001},
      {" 80", 5001},        {"80 ", 5001},   {"++80", 5001},   {"8e3", 5001},
  };
  for (const auto& [texto, puerto] : casos) EXPECT_EQ(puerto_desde(texto), puerto) << texto.value_or("<unset>");
}

// Files are tried in list order, and the variable is used only when no listed path is a readable
// regular file; `de_variable` records which source won.
TEST(Secreto, SourcesInOrder) {
  apoyo::DirTemporal dir;
  const std::string a = dir / "a", b = dir / "b";
  const std::vector<std::string> ficheros = {a, b};
  auto carga = leer_secreto(ficheros, "de-variable");
  EXPECT_EQ(carga.secreto, "de-variable");
  EXPECT_TRUE(carga.de_variable);
  // With no file and no variable, the secret is empty.
  EXPECT_EQ(leer_secreto(ficheros, std::nullopt).secreto, "");

  std::ofstream(b) << "segundo\n";
  carga = leer_secreto(ficheros, "de-variable");
  EXPECT_EQ(carga.secreto, "segundo\n");  // every byte, the newline included
  EXPECT_FALSE(carga.de_variable);

  std::ofstream(a) << "";  // readable but empty: it wins, and start-up will refuse it
  carga = leer_secreto(ficheros, "de-variable");
  EXPECT_EQ(carga.secreto, "");
  EXPECT_FALSE(carga.de_variable);

  // Not a regular file: passed over.
  std::filesystem::remove(a);
  // A directory at the first path is skipped, so the second file supplies the secret.
  std::filesystem::create_directory(a);
  EXPECT_EQ(leer_secreto(ficheros, std::nullopt).secreto, "segundo\n");
}

}  // namespace
}  // namespace marco
