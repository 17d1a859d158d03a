// Constants of the network this build belongs to: one place to change for another deployment.
#pragma once

#include <array>
#include <string_view>

namespace cadena::red {

inline constexpr std::string_view kNombre = "VelmoraChain";
// Hash of block 0, in display order; joining nodes compare it with `getblockhash 0`.
inline constexpr std::string_view kGenesis = "f20c0fb4d568783c7e69bf7d80d9d7d6b81bd3320fd0455d79321d96c39cb25b";
inline constexpr std::array<std::string_view, 2> kSemillas = {"semilla1.velmorachain.net", "semilla2.velmorachain.net"};
inline constexpr int kPuertoP2P = 8108;
inline constexpr std::string_view kHrpBech32 = "kovr";

}  // namespace cadena::red
