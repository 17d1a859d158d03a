// The shipped Prometheus alert rules: promtool accepts them and their own unit tests (every
// alert firing and not firing) pass.
#include <gtest/gtest.h>

#include <string>

#include "apoyo/proceso.hpp"

namespace {

using namespace std::chrono_literals;

struct Salida {
  int estado = -1;
  std::string texto;
};

Salida promtool(const std::vector<std::string>& argumentos) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec /usr/bin/promtool \"$@\"",
                                   std::string(VELMORA_RAIZ) + "/despliegue"};
  argv.insert(argv.end(), argumentos.begin(), argumentos.end());
  apoyo::Proceso p(argv, {{"PATH", "/usr/bin:/bin"}});
  const auto fin = p.esperar_fin(60s);
  p.esperar_lectores();
  return {fin.value_or(-1), p.salida() + p.errores()};
}

TEST(Alertas, RulesCheckCleanAndTheirTestsPass) {
  const auto revision = promtool({"check", "rules", "alertas.yml"});
  EXPECT_EQ(revision.estado, 0) << revision.texto;
  EXPECT_EQ(revision.texto, "Checking alertas.yml\n  SUCCESS: 6 rules found\n\n");
  const auto prueba = promtool({"test", "rules", "alertas_prueba.yml"});
  EXPECT_EQ(prueba.estado, 0) << prueba.texto;
}

}  // namespace
