/*
 * Finds and parses the lines of a header block. findHeaderBlockEnd tells whether the empty line
 * has arrived and where the block stops, parseHeaderLines turns the lines into a list, and
 * findUnsafeHeader applies stricter byte rules to such a list as a separate step.
 * headersReadErrorText wraps the bare reason of a failure together with the bytes read.
 */
#include "http/header_lines.hpp"

#include <algorithm>

#include "http/header_pool.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"

namespace sigproxy::http {

std::string headersReadErrorText(std::string_view side, std::string_view reason,
                                 std::string_view buffered) {
  return "error when reading " + std::string(side) + " headers: " + std::string(reason) +
         ". Buffer size=" + std::to_string(buffered.size()) +
         ", contents: " + platform::quotedSnippet(buffered);
}

std::size_t findHeaderBlockEnd(std::string_view bytes) {
  std::size_t lineStart = 0;
  while (lineStart < bytes.size()) {
    std::size_t lf = bytes.find('\n', lineStart);
    if (lf == std::string_view::npos) return std::string_view::npos;
    // In "A: 1\r\n\r\nxy" the empty line's LF is at offset 7, so the result is 8.
    if (platform::withoutTrailingCr(bytes.substr(lineStart, lf - lineStart)).empty()) return lf + 1;
    lineStart = lf + 1;
  }
  return std::string_view::npos;
}

std::expected<HeaderList, std::string> parseHeaderLines(std::string_view block) {
  HeaderList headers = takeHeaderList();
  // One line, one header at most: one allocation instead of one per doubling (none at all
  // with a kept list).
  headers.reserve(static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n')) + 1);
  while (!block.empty()) {
    // A last line without an LF is still parsed: npos makes substr take all that is left.
    std::size_t lf = block.find('\n');
    std::string_view line = platform::withoutTrailingCr(block.substr(0, lf));
    block.remove_prefix(lf == std::string_view::npos ? block.size() : lf + 1);
    if (line.empty()) break;

    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded line: it carries on the value of the header before it.
      if (headers.empty()) return std::unexpected(std::string("invalid header name"));
      std::string& value = headers.back().value;
      // Marks where the continuation starts, so that tabs already inside the value stay as they
      // are. "a" followed by the line "\t\tb" gives "a", two spaces and "b".
      std::size_t from = value.size();
      value.append(line);
      for (std::size_t i = from; i < value.size() && (value[i] == ' ' || value[i] == '\t'); ++i)
        value[i] = ' ';
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      continue;
    }

    // Splitting at the first colon keeps later ones in the value: "Host: a:80" gives "a:80".
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return std::unexpected(std::string("invalid header name"));
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos)
      return std::unexpected("invalid header key " + platform::goQuote(name));
    appendHeader(headers, name, platform::trimmed(line.substr(colon + 1)));
  }
  return headers;
}

// The result points into headers, so it must be used before that list changes or goes away.
std::optional<UnsafeHeader> findUnsafeHeader(const HeaderList& headers) {
  for (const Header& h : headers) {
    if (!std::ranges::all_of(h.name, isTokenChar)) return UnsafeHeader{&h, true};
    if (!std::ranges::all_of(h.value, isFieldValueByte)) return UnsafeHeader{&h, false};
  }
  return std::nullopt;
}

}  // namespace sigproxy::http
