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
