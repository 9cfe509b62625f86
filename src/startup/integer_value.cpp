#include "startup/integer_value.hpp"

#include <limits>

namespace sigproxy::startup {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned prefixBase(char letter) {
  switch (letter) {
    case 'x':
    case 'X':
      return 16;
    case 'b':
    case 'B':
      return 2;
    case 'o':
    case 'O':
      return 8;
    default:
      return 0;
  }
}

}  // namespace

std::expected<std::int64_t, IntegerError> parseIntegerValue(std::string_view text) {
  const auto malformed = std::unexpected(IntegerError::malformed);

  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return malformed;

  unsigned base = 10;
  // A base prefix counts as a digit for the underscore rule, so "0x_1" is fine.
  bool underscoreMayFollow = false;
  if (text.front() == '0') {
    if (text.size() >= 3 && prefixBase(text[1]) != 0) {
      base = prefixBase(text[1]);
      text.remove_prefix(2);
      underscoreMayFollow = true;
    } else {
      // The leading zero stays in the text as an ordinary octal digit, so "0" is zero.
      base = 8;
    }
  }

  std::uint64_t magnitude = 0;
  bool overflowed = false;
  bool sawDigit = false;
  bool endsInUnderscore = false;
  for (const char c : text) {
    if (c == '_') {
      if (!underscoreMayFollow) return malformed;
      underscoreMayFollow = false;
      endsInUnderscore = true;
      continue;
    }
    const int digit = digitValue(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return malformed;
    sawDigit = true;
    underscoreMayFollow = true;
    endsInUnderscore = false;
    if (overflowed) continue;  // keep reading: a bad character later still makes it malformed
    if (magnitude >
        (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(digit)) / base) {
      overflowed = true;
      continue;
    }
    magnitude = magnitude * base + static_cast<unsigned>(digit);
  }
  if (!sawDigit || endsInUnderscore) return malformed;

  constexpr std::uint64_t largestPositive = std::numeric_limits<std::int64_t>::max();
  if (overflowed || magnitude > largestPositive + (negative ? 1 : 0))
    return std::unexpected(IntegerError::outOfRange);
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // Negate in unsigned arithmetic so that -2^63 does not pass through an overflowing int64.
  return static_cast<std::int64_t>(~magnitude + 1);
}

}  // namespace sigproxy::startup
