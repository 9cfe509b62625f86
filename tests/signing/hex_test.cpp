#include "signing/hex.hpp"

#include <gtest/gtest.h>

namespace sigproxy::signing {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexEncode(bytes), "000fa5ff");
  EXPECT_EQ(hexDecode("000fa5ff"), bytes);
  EXPECT_EQ(hexDecode("000FA5FF"), bytes);
  EXPECT_EQ(hexDecode("").value().size(), 0u);
}

struct DecodeErrorCase {
  std::string input;
  std::string text;
};

TEST(Hex, ReportsTheFirstBadCharacterBeforeTheOddLength) {
  const DecodeErrorCase cases[] = {
      {"0x12", "invalid byte: U+0078 'x'"},
      {"x0", "invalid byte: U+0078 'x'"},
      {"zq", "invalid byte: U+007A 'z'"},    // first of a pair first
      {"0q1g", "invalid byte: U+0071 'q'"},  // the earlier pair wins
      {"123", "odd length hex string"},
      {"12g", "invalid byte: U+0067 'g'"},  // the leftover is examined before the length
      {"1", "odd length hex string"},
      {"12 3", "invalid byte: U+0020 ' '"},  // a blank is printable
      {"\n0", "invalid byte: U+000A"},       // controls get no quoted character
      {"0\x7f", "invalid byte: U+007F"},
      {"\x80"
       "0",
       "invalid byte: U+0080"},
      {"\xa0"
       "0",
       "invalid byte: U+00A0"},  // no-break space and soft hyphen are not printable
      {"\xad"
       "0",
       "invalid byte: U+00AD"},
      {"\xe9"
       "0",
       "invalid byte: U+00E9 '\xc3\xa9'"},  // the code point of the same number
      {"\xff", "invalid byte: U+00FF '\xc3\xbf'"},
      {std::string("\0"
                   "0",
                   2),
       "invalid byte: U+0000"},
  };
  for (const auto& c : cases) {
    auto decoded = hexDecode(c.input);
    ASSERT_FALSE(decoded.has_value()) << c.input;
    EXPECT_EQ(hexErrorText(decoded.error()), c.text) << c.input;
  }
}

}  // namespace
}  // namespace sigproxy::signing
