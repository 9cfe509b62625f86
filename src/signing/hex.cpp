/*
 * Converts bytes to lower-case hex and back, and words the errors of decoding. Decoding goes
 * through a table of 256 entries, built at compile time, in which one value marks the characters
 * that are not hex digits. An invalid-byte error carries the offending character, which
 * hexErrorText then spells out.
 */
#include "signing/hex.hpp"

#include <array>

namespace sigproxy::signing {

namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";
// Cannot collide with a digit's value, as those end at 15.
constexpr std::uint8_t kNotHex = 0xFF;

constexpr std::array<std::uint8_t, 256> kNibbles = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotHex);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::uint8_t>(c - 'A' + 10);
  return table;
}();

std::uint8_t nibble(char c) {
  // Goes through unsigned char, since a plain char may be negative and would index outside the
  // table.
  return kNibbles[static_cast<unsigned char>(c)];
}

// Printable in the sense of the code point U+0000..U+00FF of the same number: the Latin-1
// controls, the no-break space and the soft hyphen are not.
bool isPrintableCodePoint(unsigned char c) {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c != 0xAD);
}

}  // namespace

void hexEncodeTo(std::span<const std::uint8_t> bytes, char* out) {
  for (std::uint8_t b : bytes) {
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0x0F];
  }
}

std::string hexEncode(std::span<const std::uint8_t> bytes) {
  std::string text(bytes.size() * 2, '\0');
  hexEncodeTo(bytes, text.data());
  return text;
}

std::string hexErrorText(const HexError& error) {
  if (error.kind == HexError::Kind::oddLength) return "odd length hex string";
  unsigned char c = error.byte;
  std::string text = "invalid byte: U+00";
  text += kUpperDigits[c >> 4];
  text += kUpperDigits[c & 0x0F];
  if (isPrintableCodePoint(c)) {
    text += " '";
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      // Encodes the code point as two bytes of UTF-8: 0xE9 becomes 0xC3 0xA9.
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
    text += '\'';
  }
  return text;
}

std::expected<std::size_t, HexError> hexDecodeTo(std::string_view text,
                                                 std::span<std::uint8_t> out) {
  std::size_t written = 0;
  std::size_t i = 0;
  // Comparing i + 1 with the size, rather than i with size - 1, avoids unsigned wrap-around on
  // empty text.
  for (; i + 1 < text.size(); i += 2) {
    std::uint8_t high = nibble(text[i]);
    if (high == kNotHex)
      return std::unexpected(
          HexError{HexError::Kind::invalidByte, static_cast<unsigned char>(text[i])});
    std::uint8_t low = nibble(text[i + 1]);
    if (low == kNotHex)
      return std::unexpected(
          HexError{HexError::Kind::invalidByte, static_cast<unsigned char>(text[i + 1])});
    out[written++] = static_cast<std::uint8_t>((high << 4) | low);
  }
  // A character is left over only when the length is odd: "12g" reports the g, while "123" reports
  // the odd length.
  if (i < text.size()) {
    if (nibble(text[i]) == kNotHex)
      return std::unexpected(
          HexError{HexError::Kind::invalidByte, static_cast<unsigned char>(text[i])});
    return std::unexpected(HexError{HexError::Kind::oddLength});
  }
  return written;
}

std::expected<std::vector<std::uint8_t>, HexError> hexDecode(std::string_view text) {
  // Rounding down is enough, because an odd length ends in an error and the vector is dropped.
  std::vector<std::uint8_t> bytes(text.size() / 2);
  auto decoded = hexDecodeTo(text, bytes);
  if (!decoded) return std::unexpected(decoded.error());
  return bytes;
}

}  // namespace sigproxy::signing
