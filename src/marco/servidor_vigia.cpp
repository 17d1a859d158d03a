/*
 * Closes or half-closes both stream kinds and runs the watchdog. `vigilar` wakes each second and
 * stops once `terminado` is set, which `terminar` pairs with a timer cancel. It closes the
 * transport when `limite` has passed or `revisar` returns false.
 */
#include "marco/servidor_vigia.hpp"

namespace marco::conexion {

void cerrar_flujo(tcp::socket& s) {
  beast::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}
void cerrar_flujo(Memoria& s) { s.close(); }
void cerrar_envio(tcp::socket& s) {
  beast::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
}
void cerrar_envio(Memoria& s) { s.close(); }
bool abierto(const tcp::socket& s) { return s.is_open(); }
// A memory stream is always reported open.
bool abierto(const Memoria&) { return true; }

template <class Flujo>
Tarea<void> vigilar(std::shared_ptr<Transporte<Flujo>> t) {
  Vigia& v = t->vigia;
  while (!v.terminado) {
    v.timer.expires_after(std::chrono::seconds(1));
    co_await v.timer.async_wait(kTuplaAwaitable);
    // Checked again after the wait, because a cancel from `terminar` ends the wait and the
    // transport must then not be closed here.
    if (v.terminado) break;
    if ((v.revisar && !v.revisar(v.dueno)) || reloj::now() >= v.limite) {
      t->cerrar();
      break;
    }
  }
}

template Tarea<void> vigilar(std::shared_ptr<Transporte<tcp::socket>> t);
template Tarea<void> vigilar(std::shared_ptr<Transporte<Memoria>> t);

}  // namespace marco::conexion
