/*
 * Checks the small text helpers on edge cases: blanks trimmed from a view, one trailing carriage
 * return removed, and a comma-separated list walked through a callback.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace sigproxy::platform {
namespace {

TEST(Text, TrimmedCutsOnlyTheGivenBlanksAtEitherEnd) {
  struct Case {
    std::string_view text;
    std::string_view blanks;
    std::string_view trimmed;
  };
  // The caller's set decides what is cut: with only a space in it a leading tab stays, and
  // kSpaceAndTab leaves a carriage return alone.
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

TEST(Text, ListItemsAreTrimmedAndEmptyOnesSkipped) {
  // Only commas separate, so "a b , c" gives two items and the inner space survives.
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
