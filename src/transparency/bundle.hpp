#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace sigproxy::transparency {

// An entry bundle: each entry as a big-endian uint16 length and its bytes, one after another.
void appendToBundle(std::vector<std::uint8_t>& bundle, std::span<const std::uint8_t> entry);
// The entries of a bundle; a text naming what is wrong when it does not parse to the end.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> decodeBundle(
    std::span<const std::uint8_t> bundle);

}  // namespace sigproxy::transparency
