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
  next = complete ? end + 1 : end;
  return platform::withoutTrailingCr(line);
}

bool isInterimStatusLine(std::string_view line) {
  // "HTTP/1.1 1xx ..."
  std::size_t space = line.find(' ');
  return space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
}

}  // namespace

const std::string* CapturedReply::lastHeader(std::string_view name) const {
  const std::string* found = nullptr;
  for (const auto& header : headers)
    if (http::equalsIgnoreCase(header.name, name)) found = &header.value;
  return found;
}

std::expected<std::pair<http::HeaderList, std::size_t>, std::string> parseHeaderBlock(
    std::string_view text) {
  std::size_t next = 0;
  bool complete = false;
  http::HeaderList headers;
  bool interim = false;
  bool firstLine = true;
  while (next < text.size()) {
    std::string_view line = takeLine(text, next, complete);
    if (firstLine && line.starts_with("HTTP/")) {
      interim = isInterimStatusLine(line);
      firstLine = false;
      continue;
    }
    firstLine = false;
    if (line.empty()) {
      if (!interim) return std::pair{std::move(headers), next};
      headers.clear();
      interim = false;
      firstLine = true;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return std::unexpected("malformed header line in the captured reply");
    headers.push_back(http::Header{http::normalizeHeaderName(line.substr(0, colon)),
                                   std::string(platform::trimmed(line.substr(colon + 1)))});
  }
  return std::pair{std::move(headers), next};
}

std::expected<CapturedReply, std::string> parseCapturedReply(std::string_view text) {
  auto block = parseHeaderBlock(text);
  if (!block) return std::unexpected(std::move(block.error()));
  return CapturedReply{std::move(block->first), std::string(text.substr(block->second))};
}

}  // namespace sigproxy::keytool
