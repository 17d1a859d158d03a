/*
 * Checks the seal report built from a ResumenSellado and the health probe of the proving service.
 * informe is compared as exact text, and its only other input is whether the prover answered.
 * sondear runs the zk_operativo coroutine to completion on its own io_context and returns its
 * result, so each probe meets a fresh fake server.
 */
#include "memoria/sello_zk.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "apoyo/servidor_falso.hpp"

namespace sello_zk {
namespace {

namespace asio = boost::asio;

bool sondear(const std::string& url) {
  asio::io_context ioc;
  bool operativo = false;
  // Fails the test if the coroutine ends with an exception, so every probe outcome must come back
  // as a plain bool.
  asio::co_spawn(ioc, zk_operativo(url), [&](std::exception_ptr e, bool v) {
    ASSERT_FALSE(e);
    operativo = v;
  });
  ioc.run();
  return operativo;
}

TEST(SelloZk, ReportIsExact) {
  // The second field lands in decisiones_protegidas and the third in decisiones_liberadas, as the
  // expected text shows; the root is copied into raiz_merkle as given.
  memoria_onchain::ResumenSellado r{5000, 3, 120, std::string(64, 'a')};
  EXPECT_EQ(informe(r, true).dump(),
            R"({"altura_cadena":5000,"auditar_gratis":"/mirel/memoria",)"
            R"("capas":{"halo2":"pertenencia: la decision esta en el conjunto sellado","nova":"secuencia: N decisiones plegadas en tamaño constante"},)"
            R"("decisiones_liberadas":120,"decisiones_protegidas":3,)"
            R"("linea_temporal":{"ahora":"prueba ZK: funciona, sin decir donde mira","tras_1000_bloques":"publico y gratis: esto hizo, juzgalo"},)"
            R"("por_que_no_es_publico_en_vivo":"publicar en tiempo real que vigila y que va a hacer la operadora la convierte en blanco: dice donde golpear y cuando. El retardo protege la operacion, no esconde el resultado",)"
            R"("producto":"Sello ZK de la operadora Mirel",)"
            R"("que_prueba_sin_revelar":"que existen N decisiones bien formadas, encadenadas y tomadas bajo las reglas publicas",)"
            R"("raiz_merkle":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
            R"("reglas_publicas":{"permisos":"nada que mueva dinero o toque produccion se ejecuta sin autorizacion humana","reglas_primero":"condiciones claras y graves las resuelve una regla determinista, no el modelo"},)"
            R"("zk_servidor":"operativo"})");
  // A prover that did not answer changes only zk_servidor.
  EXPECT_EQ(informe(r, false)["zk_servidor"], "no disponible");
}

TEST(SelloZk, OnlyA2xxHealthIsOperational) {
  // Statuses 200 to 299 count as operational and 300 upward do not; each probe sends exactly one
  // GET to /health.
  for (int estado : {200, 204, 299, 300, 404, 500}) {
    apoyo::ServidorFalso zk([estado](const apoyo::PeticionRecibida&) { return apoyo::Contestacion{estado, "{}"}; });
    EXPECT_EQ(sondear(zk.url()), estado < 300) << estado;
    const auto pedidas = zk.recibidas();
    ASSERT_EQ(pedidas.size(), 1u);
    EXPECT_EQ(pedidas[0].metodo, "GET");
    EXPECT_EQ(pedidas[0].objetivo, "/health");
  }
  EXPECT_FALSE(sondear("http://127.0.0.1:9"));  // nobody listens
  // A URL that cannot be parsed is reported as not operational rather than raised as an error.
  EXPECT_FALSE(sondear("no es una url"));
}

}  // namespace
}  // namespace sello_zk
