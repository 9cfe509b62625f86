#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sigproxy::http {

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

using HeaderList = std::vector<Header>;

// First character and every character after a hyphen upper-case, every other ASCII letter
// lower-case; other bytes stay. Applied to every header name read or set.
[[nodiscard]] std::string normalizeHeaderName(std::string_view name);
void normalizeHeaderNameInPlace(std::string& name);

// The first header with this (already normalised) name, or nullptr.
[[nodiscard]] const std::string* findHeader(const HeaderList& headers,
                                            std::string_view normalizedName);

// A byte a header name may hold (an RFC 9110 token character).
bool isTokenChar(char c);
// A byte a header value may hold: anything but control bytes, tab excepted.
bool isFieldValueByte(char c);

// Case-insensitive ASCII comparison.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace sigproxy::http
