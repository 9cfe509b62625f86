/*
 * Splits the text of a captured HTTP reply into status, headers and body. parseHeaderBlock walks
 * the lines and starts afresh after an interim 1xx block, so its result describes the block that
 * follows; parseCapturedReply takes the offset where that block ended and copies the rest as the
 * body, byte for byte.
 */
#include "keytool/captured_reply.hpp"

#include "platform/text.hpp"

namespace sigproxy::keytool {

namespace {

// One line without its LF or CR LF; `next` is moved past the line ending. `complete` is false
// when the text ended without one.
std::string_view takeLine(std::string_view text, std::size_t& next, bool& complete) {
  std::size_t end = text.find('\n', next);
  complete = end != std::string_view::npos;
  if (!complete) end = text.size();
  std::string_view line = text.substr(next, end - next);
  // Without a newline `next` becomes the text's size, which ends the caller's loop.
  next = complete ? end + 1 : end;
  return platform::withoutTrailingCr(line);
}

// The code of "HTTP/1.1 200 OK", or 0 when the line has none.
int statusOf(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view code = line.substr(space + 1, 3);
  int status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  // A code cut short, as in "HTTP/1.1 20", gives 0.
  return code.size() == 3 ? status : 0;
}

}  // namespace

const std::string* CapturedReply::lastHeader(std::string_view name) const {
  const std::string* found = nullptr;
  // Runs on after a match so that the last one wins; the pointer leads into `headers`.
  for (const auto& header : headers)
    if (http::equalsIgnoreCase(header.name, name)) found = &header.value;
  return found;
}

std::expected<HeaderBlock, std::string> parseHeaderBlock(std::string_view text) {
  std::size_t next = 0;
  bool complete = false;
  HeaderBlock block;
  bool firstLine = true;
  while (next < text.size()) {
    std::string_view line = takeLine(text, next, complete);
    // Counts at the start of a block only: further down, "HTTP/1.1 200 OK" has no colon and is
    // malformed.
    if (firstLine && line.starts_with("HTTP/")) {
      block.status = statusOf(line);
      firstLine = false;
      continue;
    }
    firstLine = false;
    if (line.empty()) {
      // "HTTP/1.1 1xx ...": an interim block, which the final one follows.
      const bool interim = block.status >= 100 && block.status < 200;
      block.end = next;
      if (!interim) return block;
      block.headers.clear();
      block.status = 0;
      firstLine = true;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return std::unexpected("malformed header line in the captured reply");
    block.headers.push_back(http::Header{http::normalizeHeaderName(line.substr(0, colon)),
                                         std::string(platform::trimmed(line.substr(colon + 1)))});
  }
  // Reached when the text runs out before an empty line closes a final block; the body is then
  // empty.
  block.end = next;
  return block;
}

std::expected<CapturedReply, std::string> parseCapturedReply(std::string_view text) {
  auto block = parseHeaderBlock(text);
  if (!block) return std::unexpected(std::move(block.error()));
  return CapturedReply{std::move(block->headers), std::string(text.substr(block->end)),
                       block->status};
}

}  // namespace sigproxy::keytool
