#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sigproxy::transparency {

// Standard base64 with padding, the alphabet the log's texts use.
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Only canonical text: padded, no whitespace, zero bits after the last character.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace sigproxy::transparency
