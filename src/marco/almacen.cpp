#include "marco/almacen.hpp"

#include <filesystem>

#include "marco/consola.hpp"
#include "marco/fichero.hpp"

namespace marco {

namespace {

bool apartar(const std::string& ruta, const AvisosAlmacen& avisos, const std::string& motivo, bool avisar_fallo) {
  if (apartar_ilegible(ruta)) {
    linea_error(avisos.apartado(ruta, motivo));
    return true;
  }
  if (avisar_fallo) linea_error(avisos.no_apartado(ruta, motivo));
  return false;
}

}  // namespace

std::optional<std::string> cargar_almacen(const std::string& ruta, const AvisosAlmacen& avisos,
                                          const std::function<std::optional<std::string>(std::string_view)>& leer) {
  std::optional<std::string> motivo;
  if (auto texto = leer_fichero(ruta)) {
    motivo = leer(*texto);
    if (!motivo) return std::nullopt;
  } else {
    // Nothing to keep when there is no file; a folder in its place is never written over.
    std::error_code ec;
    const auto estado = std::filesystem::symlink_status(ruta, ec);
    if (ec || estado.type() == std::filesystem::file_type::not_found || std::filesystem::is_directory(estado))
      return std::nullopt;
    motivo = "no se puede leer";
  }
  // What the file holds exists nowhere else: keep it aside rather than let the first save
  // overwrite it with an empty store.
  if (apartar(ruta, avisos, *motivo, /*avisar_fallo=*/true)) return std::nullopt;
  return motivo;
}

Almacen::Almacen(std::string r, AvisosAlmacen avisos, std::optional<std::string> por_apartar)
    : ruta(std::move(r)), avisos_(std::move(avisos)), por_apartar_(std::move(por_apartar)) {}

bool Almacen::guardar(std::string_view texto) {
  if (por_apartar_) {
    if (!apartar(ruta, avisos_, *por_apartar_, /*avisar_fallo=*/false)) return false;
    por_apartar_.reset();
  }
  return escribir_atomico(ruta, texto);
}

Tarea<void> bucle_guardado(std::function<Tarea<bool>()> guardar, std::shared_ptr<Reloj> reloj) {
  for (;;) {
    co_await reloj->dormir(kPeriodoGuardado);
    (void)co_await guardar();  // a failed pass leaves the old file; the next pass tries again
  }
}

}  // namespace marco
