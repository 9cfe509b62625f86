#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace sigproxy::startup {

enum class IntegerError {
  malformed,   // not a number in any accepted notation
  outOfRange,  // well formed, but outside the signed 64-bit range
};

// Reads an option value: an optional sign, then 0x/0X hexadecimal, 0b/0B binary, 0o/0O octal,
// a leading 0 for octal, or decimal. An underscore may separate two digits or follow a base
// prefix, one at a time. Malformed text wins over overflow: "9x" and "99999999999999999999x"
// are both malformed.
[[nodiscard]] std::expected<std::int64_t, IntegerError> parseIntegerValue(std::string_view text);

}  // namespace sigproxy::startup
