/*
 * Pins down the small text helpers with tables of inputs and expected results: trimming, removing
 * a line's carriage return, checking UTF-8 and walking a comma-separated list. The tests share no
 * state, and most rows sit at an edge, such as empty text or the first value out of range.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace sigproxy::platform {
namespace {

// The caller's set alone decides what is cut: with just a space given, "\tx " keeps its tab, and "
// \r" keeps its carriage return under kSpaceAndTab. Text made of blanks alone becomes empty.
TEST(Text, TrimmedCutsOnlyTheGivenBlanksAtEitherEnd) {
  struct Case {
    std::string_view text;
    std::string_view blanks;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {" \ta b\t ", kSpaceAndTab, "a b"}, {"a", kSpaceAndTab, "a"}, {"", kSpaceAndTab, ""},
      {" \t \t", kSpaceAndTab, ""},       {"\tx ", " ", "\tx"},     {"\r\n v \n", " \t\r\n", "v"},
      {" \r", kSpaceAndTab, "\r"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimmed(c.text, c.blanks), c.trimmed) << c.text;
}

TEST(Text, WithoutTrailingCrTakesOneCrAtTheEndOnly) {
  EXPECT_EQ(withoutTrailingCr("a\r"), "a");
  EXPECT_EQ(withoutTrailingCr("a\r\r"), "a\r");
  EXPECT_EQ(withoutTrailingCr("\ra"), "\ra");
  EXPECT_EQ(withoutTrailingCr(""), "");
}

TEST(Text, Utf8IsWellFormedOnly) {
  // The overlong rows encode a small value in too many bytes: c0 af, e0 80 af and f0 80 80 af all
  // carry 0x2f, the slash. Accepting them would give one character several spellings.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"/price", true},
      {"/caf\xc3\xa9", true},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", true},      // euro sign, an emoji
      {"\xed\x9f\xbf \xee\x80\x80", true},          // around the surrogates
      {"\xf4\x8f\xbf\xbf \xf0\x90\x80\x80", true},  // U+10FFFF, U+10000
      {"/\xe9", false},                             // Latin-1
      {"\xc3", false},                              // cut short
      {"\xe2\x82", false},
      {"\xc3\xa9\xa9", false},  // a stray continuation
      {"\x80", false},
      {"\xc0\xaf", false},  // overlong "/"
      {"\xc1\xbf", false},
      {"\xe0\x80\xaf", false},
      {"\xf0\x80\x80\xaf", false},
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xe2\x28\xa1", false},  // a continuation that is not one
  };
  for (const auto& [text, wellFormed] : cases) EXPECT_EQ(isUtf8(text), wellFormed) << text;
}

// Blanks inside an item stay, so "a b , c" gives "a b" and "c"; a list of commas alone never calls
// back.
TEST(Text, ListItemsAreTrimmedAndEmptyOnesSkipped) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"close", {"close"}},      {" a ,\tb,,  , c", {"a", "b", "c"}}, {",", {}}, {"", {}},
      {"a b , c", {"a b", "c"}},
  };
  for (const auto& [list, expected] : cases) {
    std::vector<std::string> items;
    forEachListItem(list, [&](std::string_view item) { items.emplace_back(item); });
    EXPECT_EQ(items, expected) << list;
  }
}

}  // namespace
}  // namespace sigproxy::platform
