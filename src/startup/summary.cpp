#include "startup/summary.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/ipv4_address.hpp"

namespace sigproxy::startup {
namespace {

constexpr std::string_view title = "sigproxy";
constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view cyan = "\x1b[36m";
constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view dim = "\x1b[2m";

// Every piece of the box is ASCII except the border, so a row's width is its length in bytes;
// colour codes are kept apart from the text so they never count towards it.
struct Piece {
  std::string text;
  std::string_view colour;  // empty: plain
};
using Row = std::vector<Piece>;

std::size_t widthOf(const Row& row) {
  std::size_t width = 0;
  for (const Piece& piece : row) width += piece.text.size();
  return width;
}

std::string padded(std::string text, std::size_t width) {
  text.resize(std::max(text.size(), width), ' ');
  return text;
}

// Two label/value pairs side by side.
Row pairRow(std::string_view leftLabel, std::string leftValue, std::string_view rightLabel,
            std::string rightValue) {
  constexpr std::size_t labelWidth = 11;
  constexpr std::size_t valueWidth = 10;
  std::string gap(valueWidth - std::min(valueWidth, leftValue.size()), ' ');
  return {{padded(std::string(leftLabel), labelWidth), {}},
          {std::move(leftValue), green},
          {std::move(gap), {}},
          {padded(std::string(rightLabel), labelWidth), {}},
          {std::move(rightValue), green}};
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

}  // namespace

std::string startupSummary(std::uint16_t port, std::size_t handlers, long pid, bool colour,
                           std::uint32_t host) {
  const std::string portText = std::to_string(port);
  const std::string hostText = platform::ipv4AddressText(host);
  const std::vector<Row> rows = {
      {{"http://" + (host == 0 ? std::string("127.0.0.1") : hostText) + ":" + portText, cyan}},
      {{"(bound on host " + hostText + " and port " + portText + ")", {}}},
      {},
      pairRow("handlers", std::to_string(handlers), "processes", "1"),
      pairRow("prefork", "Disabled", "pid", std::to_string(pid)),
  };

  // Wide enough for the longest port and process id, so the box keeps its size from run to run.
  std::size_t innerWidth = 42;
  for (const Row& row : rows) innerWidth = std::max(innerWidth, widthOf(row));
  innerWidth += 2;  // a blank on either side of the text

  const auto paint = [colour](std::string_view text, std::string_view code) {
    if (!colour || code.empty()) return std::string(text);
    return std::string(code) + std::string(text) + std::string(reset);
  };
  const auto border = [&](std::string_view text) { return paint(text, dim); };

  // The rules are built by appending: GCC 12 takes `"literal" + std::string&&` (an insert at the
  // front) for a possibly overlapping copy and warns with -Wrestrict in optimised builds.
  std::string topRule = " ";
  topRule += repeated("─", innerWidth - title.size() - 3);
  topRule += "╮";
  std::string bottomRule = "╰";
  bottomRule += repeated("─", innerWidth);
  bottomRule += "╯";

  std::string out = "\n";
  // The top border carries the title: "╭─ sigproxy ───…╮".
  out += border("╭─ ") + paint(title, bold) + border(topRule) + "\n";
  for (const Row& row : rows) {
    out += border("│") + " ";
    for (const Piece& piece : row) out += paint(piece.text, piece.colour);
    out += std::string(innerWidth - 1 - widthOf(row), ' ') + border("│") + "\n";
  }
  out += border(bottomRule) + "\n";
  out += "\n";
  return out;
}

bool summaryUsesColour(bool standardOutputIsTerminal, std::optional<std::string_view> term,
                       std::optional<std::string_view> noColor) {
  return standardOutputIsTerminal && term != "dumb" && noColor != "1";
}

bool summaryUsesColour() {
  const auto variable = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return value;
  };
  return summaryUsesColour(::isatty(STDOUT_FILENO) == 1, variable("TERM"), variable("NO_COLOR"));
}

}  // namespace sigproxy::startup
