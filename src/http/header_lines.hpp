#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/header.hpp"

namespace sigproxy::http {

// The header-line grammar, shared by request heads and chunked trailers.

// Offset just past the empty line (LF or CR LF) that ends a block of header lines starting at
// the front of `bytes`, or npos when that line has not arrived yet.
[[nodiscard]] std::size_t findHeaderBlockEnd(std::string_view bytes);

// Header lines up to the empty line that ends them: "name: value", LF or CR LF line ends, names
// normalised, spaces and tabs around the value dropped, a line that begins with a space or a
// tab continuing the value before it (its leading tabs made spaces). The error is the reason
// alone ("invalid header name", "invalid header key \"...\""); callers add their own frame.
[[nodiscard]] std::expected<HeaderList, std::string> parseHeaderLines(std::string_view block);

// "error when reading <side> headers: <reason>. Buffer size=<n>, contents: <snippet>", the frame
// of every failure to read a head or trailer; `side` is "request" or "response" and `buffered`
// the bytes read so far.
[[nodiscard]] std::string headersReadErrorText(std::string_view side, std::string_view reason,
                                               std::string_view buffered);

// The first header whose name is not a token or whose value holds a control byte other than a
// tab: bytes another parser could read as the end of a line or of a name. The grammar above lets
// them through; what is relayed must not carry them.
struct UnsafeHeader {
  const Header* header;
  bool inName;  // the name is at fault, else the value
};
[[nodiscard]] std::optional<UnsafeHeader> findUnsafeHeader(const HeaderList& headers);

}  // namespace sigproxy::http
