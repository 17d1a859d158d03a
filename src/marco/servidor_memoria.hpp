// Frame-internal: the server's real connection code (preface detection, HTTP/1.1, h2c) driven
// from memory instead of a socket, for the fuzz targets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "marco/servidor.hpp"

namespace marco {

// Feeds `entrada` to one new connection from 127.0.0.1, at most `trozo` bytes per read (0: all
// that is waiting), then ends its input. Gives every byte the connection wrote, once it has
// ended. Handlers that wait on something outside never end here: give `app` none.
std::string conversar_en_memoria(const Aplicacion& app, std::string_view entrada, std::size_t trozo,
                                 const LimitesConexion& limites);

}  // namespace marco
