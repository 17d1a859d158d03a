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
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 7"}, 7},
      {{"sh", "-c", "kill -9 $$"}, 128 + SIGKILL},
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
  std::vector<std::string> argv = {"sh", "-c", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0\"", salida};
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
  auto r = en_bucle({"sh", "-c", "test ! -e /proc/self/fd/" + std::to_string(tubo[1])});
  ::close(tubo[0]);
  ::close(tubo[1]);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);
}

TEST(Orden, RefusalsWhenNotStartedOrTooSlow) {
  auto r = en_bucle({"velmora-programa-que-no-existe"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("velmora-programa-que-no-existe"), std::string::npos);
  EXPECT_FALSE(en_bucle({}).ok());

  const auto inicio = std::chrono::steady_clock::now();
  r = en_bucle({"sleep", "30"}, 200ms);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 10s);  // killed, not awaited
}

}  // namespace
}  // namespace marco
