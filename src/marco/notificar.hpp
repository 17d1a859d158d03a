// Readiness for a service manager that asked for it (systemd's Type=notify).
#pragma once

namespace marco {

// Tells the manager the service is ready ("READY=1"), only when NOTIFY_SOCKET is set; a
// failure to send is not an error of the service, which serves either way.
void notificar_listo();

}  // namespace marco
