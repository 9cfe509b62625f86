/*
 * Checks the text of the startup banner and the choice of colour for it. The banner is built as
 * one string from the port, three further values and an optional host, so the tests search that
 * string instead of capturing output. Colour is passed in as a flag, and a separate function works
 * that flag out from the terminal and two environment values.
 */
#include "startup/summary.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace sigproxy::startup {
namespace {

TEST(Summary, PlainTextHoldsTheAddressLinesAndNoEscape) {
  const std::string summary = startupSummary(41234, 10, 4194304, false);
  EXPECT_TRUE(summary.starts_with("\n")) << summary;
  EXPECT_TRUE(summary.ends_with("\n\n")) << summary;
  EXPECT_EQ(summary.find('\x1b'), std::string::npos);
  // Black-box tests find the port this way.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(summary, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)")));
  EXPECT_EQ(match[1], "41234");
  for (const char* piece :
       {"(bound on host 0.0.0.0 and port 41234)", "sigproxy", " 10 ", " 1 ", "Disabled", "4194304"})
    EXPECT_NE(summary.find(piece), std::string::npos) << piece;
}

TEST(Summary, OneListenAddressIsTheAddressToReachAndTheBoundHost) {
  const std::string summary = startupSummary(41234, 10, 7, false, 0x0A000105);
  EXPECT_NE(summary.find("http://10.0.1.5:41234 "), std::string::npos) << summary;
  EXPECT_NE(summary.find("(bound on host 10.0.1.5 and port 41234)"), std::string::npos) << summary;
}

TEST(Summary, EveryBoxLineHasTheSameWidth) {
  for (const bool colour : {false, true}) {
    std::string summary = startupSummary(80, 10, 1, colour);
    // Colour sequences take up no columns on screen, so they are removed before measuring.
    summary = std::regex_replace(summary, std::regex("\x1b\\[[0-9;]*m"), "");
    std::size_t width = 0;
    std::size_t start = summary.find('\n') + 1;
    // An empty line ends the box: there the next newline is found at start itself.
    for (std::size_t end; (end = summary.find('\n', start)) != start; start = end + 1) {
      const std::string line = summary.substr(start, end - start);
      std::size_t columns = 0;  // UTF-8: count bytes that start a character
      // Continuation bytes have the form 10xxxxxx and are skipped, so the three bytes E2 94 82
      // count as one column.
      for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
      if (width == 0) width = columns;
      EXPECT_EQ(columns, width) << line;
    }
  }
}

TEST(Summary, ColouredVersionKeepsTheAddressWhole) {
  // A colour sequence inside the address would break the search for it, so the address must be in
  // one piece.
  const std::string summary = startupSummary(6000, 10, 42, true);
  EXPECT_NE(summary.find('\x1b'), std::string::npos);
  EXPECT_NE(summary.find("http://127.0.0.1:6000"), std::string::npos);
}

TEST(Summary, ColourOnlyOnATerminalThatIsNotDumbWithoutNoColor) {
  struct Case {
    bool terminal;
    std::optional<std::string_view> term, noColor;
    bool colour;
  };
  // An unset terminal type still allows colour, and a noColor value that is empty or "0" does not
  // turn it off.
  const Case cases[] = {
      {true, "xterm", std::nullopt, true},
      {true, std::nullopt, std::nullopt, true},
      {true, "xterm", "0", true},
      {true, "xterm", "", true},
      {false, "xterm", std::nullopt, false},
      {true, "dumb", std::nullopt, false},
      {true, "xterm", "1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(summaryUsesColour(c.terminal, c.term, c.noColor), c.colour)
        << c.terminal << " " << c.term.value_or("<unset>") << " " << c.noColor.value_or("<unset>");
}

}  // namespace
}  // namespace sigproxy::startup
