#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sigproxy::transparency {

// What the log records of one signed reply: never the body, path or query, only what the reply's
// own headers carry. Version 1 (106 bytes) holds the body signature; version 2 (203 bytes) adds
// the context signature's digest and signature. All integers are big-endian.
//   0x01 || signedAt (8) || body hash (32) || body signature r||s||v (65)
//   0x02 || the same || typed-data digest (32) || context signature r||s||v (65)
struct ContextRecord {
  std::array<std::uint8_t, 32> digest{};
  std::array<std::uint8_t, 65> signature{};
  friend bool operator==(const ContextRecord&, const ContextRecord&) = default;
};

struct Entry {
  std::uint64_t signedAt = 0;  // Unix seconds
  std::array<std::uint8_t, 32> bodyHash{};
  std::array<std::uint8_t, 65> bodySignature{};
  std::optional<ContextRecord> context;
  friend bool operator==(const Entry&, const Entry&) = default;
};

inline constexpr std::uint8_t kBodyEntryVersion = 0x01;
inline constexpr std::uint8_t kContextEntryVersion = 0x02;
inline constexpr std::size_t kBodyEntrySize = 1 + 8 + 32 + 65;
inline constexpr std::size_t kContextEntrySize = kBodyEntrySize + 32 + 65;

std::vector<std::uint8_t> encodeEntry(const Entry& entry);
// The record back; the text says what is wrong ("entry: ...").
std::expected<Entry, std::string> decodeEntry(std::span<const std::uint8_t> bytes);

}  // namespace sigproxy::transparency
