#include "http/header.hpp"

#include <gtest/gtest.h>

#include "http/quote.hpp"
#include "http/reason_phrase.hpp"

namespace sigproxy::http {
namespace {

TEST(HeaderName, Normalises) {
  const std::pair<const char*, const char*> cases[] = {
      {"x-api-key", "X-Api-Key"},
      {"X-API-KEY", "X-Api-Key"},
      {"content-type", "Content-Type"},
      {"ETag", "Etag"},
      {"X-ProxyBodyHash-SignatureCode", "X-Proxybodyhash-Signaturecode"},
      {"-a--b", "-A--B"},
      {"x_y-\xc3\xa9z", "X_y-\xc3\xa9z"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalizeHeaderName(in), out) << in;
}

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
  std::string long_text = std::string(200, 'a') + "MIDDLE" + std::string(200, 'b');
  EXPECT_EQ(quotedSnippet(long_text),
            "\"" + std::string(200, 'a') + "\"...\"" + std::string(200, 'b') + "\"");
}

TEST(ReasonPhrase, TableAndUnknown) {
  EXPECT_EQ(reasonPhrase(200), "OK");
  EXPECT_EQ(reasonPhrase(413), "Request Entity Too Large");
  EXPECT_EQ(reasonPhrase(414), "Request URI Too Long");
  EXPECT_EQ(reasonPhrase(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(reasonPhrase(418), "I'm a teapot");
  EXPECT_EQ(reasonPhrase(422), "Unprocessable Entity");
  EXPECT_EQ(reasonPhrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(reasonPhrase(511), "Network Authentication Required");
  for (int code : {0, 99, 425, 512, 999}) EXPECT_EQ(reasonPhrase(code), "Unknown Status Code");
}

}  // namespace
}  // namespace sigproxy::http
