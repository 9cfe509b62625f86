/*
 * Checks parseIntegerValue against one table that pairs each text with the value or the error it
 * must give. The rows cover signs, decimal, hexadecimal, binary and both octal notations, digit
 * separators, the 64-bit limits and malformed text. A single loop runs them all, so a new rule
 * needs only a new row.
 */
#include "startup/integer_value.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace sigproxy::startup {
namespace {

constexpr auto malformed = IntegerError::malformed;
constexpr auto outOfRange = IntegerError::outOfRange;

struct IntegerCase {
  const char* text;
  // Holds a value or an error kind, so a row fails if the parser rejects the text for the wrong
  // reason.
  std::expected<std::int64_t, IntegerError> expected;
};

TEST(IntegerValue, ReadsEveryNotationAndRejectsTheRest) {
  // The negative side reaches one further than the positive: 9223372036854775808 fits only with a
  // minus sign.
  constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  // A leading zero selects octal, so "010" is 8 and "08" is malformed. An underscore must sit
  // between digits or directly after a prefix. The 2^64 rows, "18446744073709551616" and
  // "0x10000000000000000", would wrap to 0 in an unchecked 64-bit sum.
  const IntegerCase cases[] = {
      {"7000", 7000},
      {"+7000", 7000},
      {"-7000", -7000},
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"010", 8},
      {"0_7", 7},
      {"0x1B58", 7000},
      {"0X1b58", 7000},
      {"0b1101101011000", 7000},
      {"0B11", 3},
      {"0o15530", 7000},
      {"0O7", 7},
      {"-0x10", -16},
      {"7_000", 7000},
      {"1_2_3", 123},
      {"0x_1", 1},
      {"0b_1_0", 2},
      {"9223372036854775807", largest},
      {"-9223372036854775808", smallest},
      {"0x7fffffffffffffff", largest},
      {"-0x8000000000000000", smallest},
      {"9223372036854775808", std::unexpected(outOfRange)},
      {"-9223372036854775809", std::unexpected(outOfRange)},
      {"18446744073709551616", std::unexpected(outOfRange)},
      {"0x10000000000000000", std::unexpected(outOfRange)},
      {"99999999999999999999999999", std::unexpected(outOfRange)},
      {"", std::unexpected(malformed)},
      {"+", std::unexpected(malformed)},
      {"-", std::unexpected(malformed)},
      {"+-1", std::unexpected(malformed)},
      {"abc", std::unexpected(malformed)},
      {" 1", std::unexpected(malformed)},
      {"1 ", std::unexpected(malformed)},
      {"1__0", std::unexpected(malformed)},
      {"_1", std::unexpected(malformed)},
      {"1_", std::unexpected(malformed)},
      {"0_", std::unexpected(malformed)},
      {"0x_", std::unexpected(malformed)},
      {"0x", std::unexpected(malformed)},
      {"0b", std::unexpected(malformed)},
      {"0o", std::unexpected(malformed)},
      {"0x__1", std::unexpected(malformed)},
      {"08", std::unexpected(malformed)},
      {"0b2", std::unexpected(malformed)},
      {"0o8", std::unexpected(malformed)},
      {"0xg", std::unexpected(malformed)},
      {"1e3", std::unexpected(malformed)},
      {"12a", std::unexpected(malformed)},
      {"-upstreamPort", std::unexpected(malformed)},
      // A bad character after an overflow still makes the text malformed.
      {"99999999999999999999x", std::unexpected(malformed)},
  };
  // EXPECT_EQ lets the remaining rows run after a failure, and the text identifies the row.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseIntegerValue(text), expected) << text;
}

}  // namespace
}  // namespace sigproxy::startup
