#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "http/header.hpp"

namespace sigproxy::keytool {

// A reply as a client captured it: the header block and the body bytes.
struct CapturedReply {
  http::HeaderList headers;  // names normalised, values without surrounding blanks
  std::string body;

  // The last header of this name, compared without regard to case: a header the proxy added comes
  // after one of the same name that the upstream sent.
  const std::string* lastHeader(std::string_view name) const;
};

// Reads a header block: an optional status line ("HTTP/..."), header lines, and an empty line or
// the end of the text. Interim 1xx blocks in front of the final one are skipped. Lines end in LF or
// CR LF. Returns the headers and the offset just past the block.
std::expected<std::pair<http::HeaderList, std::size_t>, std::string> parseHeaderBlock(
    std::string_view text);

// A whole captured reply (curl -si): header block, empty line, body to the end.
std::expected<CapturedReply, std::string> parseCapturedReply(std::string_view text);

}  // namespace sigproxy::keytool
