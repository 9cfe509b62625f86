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
  int status = 0;  // of the final status line; 0 when the capture has none

  // The last header of this name, compared without regard to case: a header the proxy added comes
  // after one of the same name that the upstream sent.
  const std::string* lastHeader(std::string_view name) const;
};

struct HeaderBlock {
  http::HeaderList headers;
  int status = 0;       // 0 without a status line
  std::size_t end = 0;  // the offset just past the block
};

// Reads a header block: an optional status line ("HTTP/..."), header lines, and an empty line or
// the end of the text. Interim 1xx blocks in front of the final one are skipped. Lines end in LF or
// CR LF.
std::expected<HeaderBlock, std::string> parseHeaderBlock(std::string_view text);

// A whole captured reply (curl -si): header block, empty line, body to the end.
std::expected<CapturedReply, std::string> parseCapturedReply(std::string_view text);

}  // namespace sigproxy::keytool
