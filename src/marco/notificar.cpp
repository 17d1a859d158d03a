#include "marco/notificar.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace marco {

void notificar_listo() {
  // NOTIFY_SOCKET stays in the environment: the service starts no child that should notify.
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  (void)sd_notify(0, "READY=1");
}

}  // namespace marco
