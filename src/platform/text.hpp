#pragma once

#include <string_view>
#include <utility>

namespace sigproxy::platform {

// Space and horizontal tab: the blanks HTTP allows around a field value and its list items.
inline constexpr std::string_view kSpaceAndTab = " \t";

// `text` without the leading and trailing characters found in `blanks`.
[[nodiscard]] constexpr std::string_view trimmed(std::string_view text,
                                                 std::string_view blanks = kSpaceAndTab) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A C0 control byte or DEL.
[[nodiscard]] constexpr bool isControlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// Well-formed UTF-8 (RFC 3629): no overlong form, no surrogate, nothing above U+10FFFF, no
// sequence cut short.
[[nodiscard]] constexpr bool isUtf8(std::string_view text) {
  auto in = [](unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The range of the byte after the lead, and how many continuation bytes follow in all.
    unsigned char low = 0x80, high = 0xBF;
    std::size_t continuations = 0;
    if (in(lead, 0xC2, 0xDF)) {
      continuations = 1;
    } else if (in(lead, 0xE0, 0xEF)) {
      continuations = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (in(lead, 0xF0, 0xF4)) {
      continuations = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i <= continuations) return false;
    if (!in(static_cast<unsigned char>(text[i + 1]), low, high)) return false;
    for (std::size_t k = 2; k <= continuations; ++k)
      if (!in(static_cast<unsigned char>(text[i + k]), 0x80, 0xBF)) return false;
    i += continuations + 1;
  }
  return true;
}

// `line` without the CR of a CR LF line ending, when it has one.
[[nodiscard]] constexpr std::string_view withoutTrailingCr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Calls `visit` with each item of a comma-separated list, trimmed of space and tab; empty items
// are skipped.
template <typename Visit>
constexpr void forEachListItem(std::string_view list, Visit&& visit) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trimmed(list.substr(0, comma));
    if (!item.empty()) visit(item);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace sigproxy::platform
