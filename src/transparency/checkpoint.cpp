/*
 * Builds the text a checkpoint's signatures cover and checks the names that may stand in it.
 * checkpointText does not check its origin, so originProblem has to be asked beforehand: a newline
 * in the origin would shift the lines after it.
 */
#include "transparency/checkpoint.hpp"

#include "transparency/base64.hpp"

namespace sigproxy::transparency {

bool validUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t point = 0;
    if (lead < 0x80) {
      ++at;
      continue;
    }
    if ((lead & 0xe0) == 0xc0) {
      length = 2;
      point = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      point = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      point = lead & 0x07;
    } else {
      // A continuation byte (10xxxxxx) or a byte from 0xf8 up cannot begin a character.
      return false;
    }
    if (at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3f);
    }
    // The smallest code point for each sequence length: 0xc0 0x80 decodes to 0, below the 0x80 for
    // two bytes, and is refused as overlong.
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
      return false;
    at += length;
  }
  return true;
}

std::string checkpointText(std::string_view origin, std::uint64_t size, const Hash& root) {
  std::string text(origin);
  text += '\n';
  text += std::to_string(size);
  text += '\n';
  text += base64Encode(root);
  text += '\n';
  return text;
}

std::optional<std::string> originProblem(std::string_view origin) {
  if (origin.empty()) return "is empty";
  if (!validUtf8(origin)) return "is not valid UTF-8";
  // Single bytes are enough here: in valid UTF-8 a multi-byte character has only bytes from 0x80
  // up, so none is mistaken for these.
  for (const char c : origin) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "holds a control character";
    if (c == ' ') return "holds a space";
    if (c == '+') return "holds a '+'";
  }
  return std::nullopt;
}

std::string defaultOrigin(std::string_view checksummedAddress) {
  return "sigproxy/" + std::string(checksummedAddress);
}

}  // namespace sigproxy::transparency
