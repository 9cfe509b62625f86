#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/reply.hpp"

namespace sigproxy::server {

// Bodies up to this size are copied behind their head so both go out in one write; larger ones
// are written from where they are.
inline constexpr std::size_t kInlineBodyLimit = 16 * 1024;

// What the connection decided about the reply it is about to write.
struct ReplyFraming {
  bool requestIsHead = false;
  bool closeConnection = false;  // "Connection: close" is written
  bool echoKeepAlive = false;    // a non-1.1 request kept alive gets "Connection: keep-alive"
};

// Whether the body of `reply` goes on the wire: not for HEAD, 1xx, 204 or 304.
bool replySendsBody(const http::Reply& reply, bool requestIsHead);

// Appends the status line and header block of `reply` to `out` by the reply rules, in their
// order, ending with the empty line. Settles the reply's length first, so it may change it. An
// empty `date` leaves the Date line out (the operators' listener sends none). Reserves room in
// `out` for the head and, when it is sent and no longer than kInlineBodyLimit, for the body
// that is to be copied behind it.
void appendReplyHead(std::string& out, http::Reply& reply, const ReplyFraming& framing,
                     std::string_view date);

// The error reply for `text` with `status`: text/plain, the text as the body.
void makeErrorReply(http::Reply& reply, int status, std::string_view text);

}  // namespace sigproxy::server
