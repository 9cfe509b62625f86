#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "http/error.hpp"
#include "metrics/counters.hpp"

namespace sigproxy::server {

// The replies the server writes on its own, outside the handlers, each once: the server-level
// error replies, the ordinary replies it answers itself, the interim 100 and the over-limit
// bytes. The reason inside a 400 for a malformed head or body is worded by the reader that finds
// it (request_parser.cpp, request_body.cpp, and the chunked decoder and header lines in http/);
// the reason phrases and the reply rules are reply_writer.cpp's.

// A reply the server writes itself: its status and its body.
struct ServerReply {
  int status;
  std::string_view text;

  http::Error error() const { return {std::string(text), status}; }
};

// Server-level error replies: sent marked to close, and the connection closes once they are out.
// The head, or the trailer of a chunked body, does not fit in the read buffer.
inline constexpr ServerReply kHeadTooLarge{431, "Request Header Fields Too Large"};
// The operating system reported a time-out on the socket.
inline constexpr ServerReply kReadTimedOut{408, "Request Timeout"};
// Any other socket error (a reset by the client, for example), and a failed write of pending
// replies before more of a request could be read.
inline constexpr ServerReply kReadFailed{502, "Bad Gateway"};
// The body is longer than the body limit.
inline constexpr ServerReply kBodyTooLarge{413, "Request Entity Too Large"};
// A Transfer-Encoding other than chunked or identity alone.
inline constexpr ServerReply kNotImplemented{501, "Not Implemented"};

// A malformed request, or input that ended part-way: 400 with `text`, or 408 "Request Timeout"
// when the text mentions "timeout".
http::Error malformedRequest(std::string_view text);
// A socket error while reading a request.
http::Error readFailed(bool timedOut);

// Ordinary replies: the connection stays open under the usual rules.
// A method that is not one of the nine, spelled exactly so.
inline constexpr ServerReply kInvalidMethod{400, "Invalid http method"};
// One of the nine methods with no handler registered for it.
inline constexpr ServerReply kNoRoute{404, "Not Found"};

// The failure an exchange ends with when it was given up because the client hung up; the
// client is gone, so it is counted but never written.
inline constexpr std::string_view kExchangeCancelledText = "operation canceled";

// Written and flushed before the body of a request that expects it.
inline constexpr std::string_view kContinueHead = "HTTP/1.1 100 Continue\r\n\r\n";

// Past the concurrency limit a connection gets these bytes, the date between the two heads,
// without being read, and is closed. Its own header order and a content type without a charset.
inline constexpr std::string_view kOverLimitBody =
    "The connection cannot be served because Server.Concurrency limit exceeded";
inline constexpr int kOverLimitStatus = 503;
inline constexpr std::string_view kOverLimitHeadBeforeDate =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: ";
inline constexpr std::string_view kOverLimitHeadAfterDate =
    "\r\nContent-Type: text/plain\r\nContent-Length: ";
// The whole over-limit reply for `date`.
std::string overLimitReply(std::string_view date);

// Every status the server answers with on its own, malformed requests' 400 among them; each has
// a label of its own among the metrics' server error replies, never "other".
inline constexpr std::array kOwnReplyStatuses{
    kHeadTooLarge.status, kReadTimedOut.status,       kReadFailed.status,
    kBodyTooLarge.status, kNotImplemented.status,     kInvalidMethod.status,
    kNoRoute.status,      400 /* malformedRequest */, 500 /* a handler's failure */,
    kOverLimitStatus};
static_assert(std::ranges::all_of(kOwnReplyStatuses, metrics::hasServerErrorSlot),
              "a reply of the server's own has no label on the metrics page");

}  // namespace sigproxy::server
