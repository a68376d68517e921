// Lower-case hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::hex {

std::string encode(std::span<const std::uint8_t> bytes);

// Accepts upper- and lower-case digits; nullopt for an odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace karvo::hex
