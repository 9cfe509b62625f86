#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.hpp"
#include "http/header_pool.hpp"

namespace sigproxy::http {

// What the Content-Length field of a reply says. `chunked` and `untilClose` come only from an
// upstream answer whose body was not sent to us with a length (they matter for HEAD, where the
// body is not relayed and the upstream's framing is what the caller is told).
enum class LengthKind { none, bytes, chunked, untilClose };

// What goes back to a caller. Server, Content-Type, Content-Encoding and Content-Length are
// single fields and Set-Cookie values a list of their own; every other header is appended to
// `headers` in the order added, and adding never replaces a header of the same name.
struct Reply {
  int status = 0;      // 0 is written as 200
  std::string reason;  // empty: the standard phrase of the status
  std::optional<std::string> server;
  std::optional<std::string> contentType;
  std::optional<std::string> contentEncoding;
  LengthKind lengthKind = LengthKind::none;
  std::int64_t contentLength = 0;  // meaningful when lengthKind is `bytes`
  HeaderList headers;
  std::vector<std::string> setCookies;
  bool closeConnection = false;  // the reply asks for the caller's connection to close
  std::string body;

  // Appends a header with its name normalised; never replaces one of the same name. Its strings
  // are ones the thread kept (see header_pool.hpp) when it has some, so a reply that is reused
  // adds its headers (the signature's among them) without allocating.
  void add(std::string_view name, std::string_view value) { appendHeader(headers, name, value); }
  void removeAll(std::string_view normalizedName) {
    std::erase_if(headers, [&](const Header& h) { return h.name == normalizedName; });
  }
  void setLength(std::int64_t length) {
    lengthKind = LengthKind::bytes;
    contentLength = length;
  }
  // Forgets everything, keeping the body's and the header list's capacity for reuse and the
  // headers' strings for the thread's next ones.
  void clear() {
    status = 0;
    reason.clear();
    server.reset();
    contentType.reset();
    contentEncoding.reset();
    lengthKind = LengthKind::none;
    contentLength = 0;
    recycleHeaders(headers);
    setCookies.clear();
    closeConnection = false;
    body.clear();
  }
};

}  // namespace sigproxy::http
