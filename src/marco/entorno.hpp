// Configuration comes from the environment only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marco {

// The variable's value; nothing when it is unset or not valid UTF-8.
std::optional<std::string> variable(const char* nombre);
std::string variable_o(const char* nombre, std::string_view por_defecto);

inline constexpr std::uint16_t kPuertoPorDefecto = 5001;

// An unsigned 16-bit decimal with an optional leading "+"; anything else gives 5001.
std::uint16_t puerto_desde(const std::optional<std::string>& texto);

}  // namespace marco
