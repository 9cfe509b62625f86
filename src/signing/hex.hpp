#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sigproxy::signing {

// Writes the lower-case hex of `bytes` to `out`, which has room for 2 * bytes.size() characters.
void hexEncodeTo(std::span<const std::uint8_t> bytes, char* out);
[[nodiscard]] std::string hexEncode(std::span<const std::uint8_t> bytes);

struct HexError {
  enum class Kind { invalidByte, oddLength };
  Kind kind;
  unsigned char byte = 0;  // the offending character, for invalidByte

  bool operator==(const HexError&) const = default;
};

// "invalid byte: U+0078 'x'" or "odd length hex string".
std::string hexErrorText(const HexError& error);

// Decodes pairs from the left, accepting 0-9, a-f and A-F. The first bad character is reported
// (within a pair the first one is looked at first); a character left over at the end is looked
// at before the odd length is. `out` must hold text.size() / 2 bytes; the count written is
// returned. After an error `out` holds the pairs decoded before it.
[[nodiscard]] std::expected<std::size_t, HexError> hexDecodeTo(std::string_view text,
                                                               std::span<std::uint8_t> out);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, HexError> hexDecode(std::string_view text);

}  // namespace sigproxy::signing
