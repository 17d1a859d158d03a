// The shared HMAC secret: the first readable secret file, else TALVEK_HMAC_SECRET.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace marco {

inline const std::vector<std::string> kFicherosSecreto = {"/run/secrets/talvek_hmac",
                                                          "/opt/secrets/talvek_hmac"};

struct CargaSecreto {
  std::string secreto;     // every byte of the source, never trimmed; may be empty
  bool de_variable = false; // no file could be read: the variable was used
};

// The whole content of the first file that can be read as a regular file (an empty one
// included); only when none can, the variable's bytes.
CargaSecreto leer_secreto(const std::vector<std::string>& ficheros, const std::optional<std::string>& variable);

// Start-up step: loads the secret from the real sources, writes the warning line when the
// variable is used, and ends the process with status 1 (after the fatal line) when it is empty.
std::string cargar_secreto();

}  // namespace marco
