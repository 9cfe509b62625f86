#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace sigproxy::transparency {

// A SHA-256 digest: the log's leaf and node hashes, and what key IDs are cut from.
using Hash = std::array<std::uint8_t, 32>;

Hash sha256(std::span<const std::uint8_t> bytes);
Hash sha256(std::string_view text);

// The tree's hashes: a leaf is SHA-256(0x00 || entry), an interior node SHA-256(0x01 || left ||
// right), and the tree of no leaves SHA-256 of nothing.
Hash leafHash(std::span<const std::uint8_t> entry);
Hash nodeHash(const Hash& left, const Hash& right);
Hash emptyTreeHash();

}  // namespace sigproxy::transparency
