// Files each node finds at start-up: a sealed decision memory whose records straddle the
// 1000-block publication delay (so records move from recent to public as the chain grows)
// and a list of published node binaries.
#pragma once

#include <cstdint>
#include <string>

namespace demo::ficheros {

// The memory file's text: one record every 12 blocks from `altura` - 1400 to `altura`.
std::string memoria_sellada(const std::string& nodo, std::uint64_t altura);
// The checksum tool's format, "<sha256>  <name>" per line.
std::string sumas_publicadas();

// Writes both into `dir`/<node>/ for every node (folders created); false on a write error.
bool escribir(const std::string& dir);

}  // namespace demo::ficheros
