#include "marco/orden.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "apoyo/servicio.hpp"

namespace marco {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Tarea<void> correr(std::vector<std::string> argv, std::chrono::milliseconds limite, std::optional<Resultado<int>>& r) {
  r = co_await ejecutar(std::move(argv), limite);
}

// Awaited from a coroutine on an event loop, as a handler does.
Resultado<int> en_bucle(std::vector<std::string> argv, std::chrono::milliseconds limite = 10s) {
  asio::io_context ioc;
  std::optional<Resultado<int>> r;
  asio::co_spawn(ioc, correr(std::move(argv), limite, r), asio::detached);
  ioc.run();
  return std::move(*r);
}

TEST(Orden, ExitStatusesAndSignals) {
  const std::pair<std::vector<std::string>, int> casos[] = {
      {{"/bin/true"}, 0},
      {{"/bin/false"}, 1},
      {{"/bin/sh", "-c", "exit 7"}, 7},
      {{"/bin/sh", "-c", "kill -9 $$"}, 128 + SIGKILL},
  };
  for (const auto& [argv, estado] : casos) {
    auto r = en_bucle(argv);
    ASSERT_TRUE(r.ok()) << argv.back() << ": " << r.error();
    EXPECT_EQ(*r, estado) << argv.back();
  }
}

TEST(Orden, ArgumentsReachTheProgramVerbatim) {
  // No shell in between: spaces, quotes, separators and globs arrive as one argument each.
  apoyo::DirTemporal dir;
  const std::string salida = (dir / "args").string();
  const std::vector<std::string> raros = {"a b", "$(touch x)", "; rm -rf /", "*", "'\""};
  std::vector<std::string> argv = {"/bin/sh", "-c", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0\"", salida};
  argv.insert(argv.end(), raros.begin(), raros.end());
  auto r = en_bucle(argv);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);
  std::ifstream f(salida);
  std::vector<std::string> leidos;
  for (std::string l; std::getline(f, l);) leidos.push_back(l);
  EXPECT_EQ(leidos, raros);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "x"));
}

TEST(Orden, NoInheritedDescriptors) {
  // A descriptor of this process without close-on-exec stays out of the child.
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  auto r = en_bucle({"/bin/sh", "-c", "test ! -e /proc/self/fd/" + std::to_string(tubo[1])});
  ::close(tubo[0]);
  ::close(tubo[1]);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);
}

TEST(Orden, RefusalsWhenNotStartedOrTooSlow) {
  auto r = en_bucle({"/nonexistent/velmora-programa-que-no-existe"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("velmora-programa-que-no-existe"), std::string::npos);
  EXPECT_FALSE(en_bucle({}).ok());
  // A bare name is never looked up in PATH.
  r = en_bucle({"true"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no se pudo ejecutar true: ruta no absoluta");

  const auto inicio = std::chrono::steady_clock::now();
  r = en_bucle({"/bin/sleep", "30"}, 200ms);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 10s);  // killed, not awaited
}

TEST(Orden, TheChildSeesOnlyTheMinimalEnvironment) {
  // Whatever this process holds (a secret, a preload, a locale), the child sees only the
  // standard program folders and the C locale; the shell adds its own PWD.
  apoyo::DirTemporal dir;
  const std::string salida = (dir / "entorno").string();
  auto r = en_bucle({"/bin/sh", "-c", "exec /usr/bin/env > \"$0\"", salida});
  ASSERT_TRUE(r.ok()) << r.error();
  std::ifstream f(salida);
  std::vector<std::string> vistas;
  for (std::string l; std::getline(f, l);)
    if (!l.starts_with("PWD=")) vistas.push_back(l);
  EXPECT_EQ(vistas, (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}));
}

TEST(Orden, ProgramsAreFoundOnlyInFoldersNobodyElseCanChange) {
  namespace fs = std::filesystem;
  apoyo::DirTemporal raiz;
  // Each folder holds an executable "prog" (mode 0755) unless the case changes it.
  const auto carpeta = [&](const std::string& nombre, fs::perms modo_carpeta, fs::perms modo_prog) {
    const fs::path c = raiz / nombre;
    fs::create_directory(c);
    std::ofstream(c / "prog") << "#!/bin/sh\n";
    fs::permissions(c / "prog", modo_prog);
    fs::permissions(c, modo_carpeta);
    return c.string();
  };
  using P = fs::perms;
  const P x755 = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
  const std::string buena = carpeta("buena", x755, x755);
  const std::string abierta = carpeta("abierta", P::all, x755);                          // writable by all
  const std::string de_grupo = carpeta("de_grupo", x755, x755 | P::group_write);          // the file is
  const std::string sin_x = carpeta("sin_x", x755, P::owner_read | P::owner_write);       // not executable
  const std::string ajena = carpeta("ajena", x755, x755);
  if (::chown((ajena + "/prog").c_str(), 65534, 65534) != 0) GTEST_SKIP() << "giving a file to another user needs root";

  const std::pair<std::string, std::optional<std::string>> casos[] = {
      {buena, buena + "/prog"},
      {abierta + ":" + de_grupo + ":" + sin_x + ":" + ajena + ":" + buena, buena + "/prog"},
      {".:prog:" + buena + "/", buena + "/prog"},  // relative entries skipped; a trailing slash is fine
      {abierta + ":" + de_grupo + ":" + sin_x + ":" + ajena, std::nullopt},
      {raiz.ruta().string() + "/no-existe", std::nullopt},
  };
  for (const auto& [camino, esperado] : casos) EXPECT_EQ(buscar_programa("prog", camino), esperado) << camino;
  EXPECT_EQ(buscar_programa("../buena/prog", buena), std::nullopt);
  // An empty PATH means the standard folders.
  const auto sh = buscar_programa("sh", "");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(*sh == "/usr/bin/sh" || *sh == "/bin/sh") << *sh;
}

}  // namespace
}  // namespace marco
