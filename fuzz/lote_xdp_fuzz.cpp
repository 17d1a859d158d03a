// libFuzzer target: the sensor batch reader. The fast reader and the reference reader must give
// the same verdict and the same records for every body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "amenazas/lote_xdp.hpp"

namespace {

// Two readings match when both give the same verdict (the malformado text or its absence) and,
// record by record, the same time, address, port, flags and TTL; each address is fetched through
// its own reading's batch with lote.ip.
bool iguales(const amenazas::LecturaLote& a, const amenazas::LecturaLote& b) {
  if (a.malformado != b.malformado || a.lote.eventos.size() != b.lote.eventos.size()) return false;
  for (std::size_t i = 0; i < a.lote.eventos.size(); ++i) {
    const auto &x = a.lote.eventos[i], &y = b.lote.eventos[i];
    if (x.ts != y.ts || a.lote.ip(x) != b.lote.ip(y) || x.dst_port != y.dst_port || x.tcp_flags != y.tcp_flags ||
        x.ttl != y.ttl)
      return false;
  }
  return true;
}

}  // namespace

// Both readers get the same bytes; on a mismatch the two verdicts and record counts go to stderr,
// and the abort makes libFuzzer keep the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  const std::string_view cuerpo(reinterpret_cast<const char*>(datos), n);
  const auto rapida = amenazas::leer_lote(cuerpo);
  const auto referencia = amenazas::leer_lote_referencia(cuerpo);
  if (!iguales(rapida, referencia)) {
    std::fprintf(stderr, "the readers disagree: fast %s (%zu records), reference %s (%zu records)\n",
                 rapida.malformado ? rapida.malformado->c_str() : "well-formed", rapida.lote.eventos.size(),
                 referencia.malformado ? referencia.malformado->c_str() : "well-formed",
                 referencia.lote.eventos.size());
    std::abort();
  }
  return 0;
}
