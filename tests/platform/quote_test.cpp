/*
 * Compares quoted strings, quoted single characters and shortened snippets with the exact text
 * expected of Go's quoting rules.
 */
#include "platform/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace sigproxy::platform {
namespace {

TEST(GoQuote, EscapesLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\r\n\t\a\b\f\v", "\"\\r\\n\\t\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"", "\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(goQuote(in), out);
  EXPECT_EQ(goQuoteRune('x'), "'x'");
  EXPECT_EQ(goQuoteRune('\''), "'\\''");
  EXPECT_EQ(goQuoteRune('\n'), "'\\n'");
}

TEST(GoQuote, SnippetKeepsBothEndsPast400Bytes) {
  EXPECT_EQ(quotedSnippet(std::string(400, 'a')), "\"" + std::string(400, 'a') + "\"");
  // 406 bytes: the first 200 and the last 200 survive, quoted separately, and the 6 between are
  // dropped.
  std::string long_text = std::string(200, 'a') + "MIDDLE" + std::string(200, 'b');
  EXPECT_EQ(quotedSnippet(long_text),
            "\"" + std::string(200, 'a') + "\"...\"" + std::string(200, 'b') + "\"");
}

}  // namespace
}  // namespace sigproxy::platform
