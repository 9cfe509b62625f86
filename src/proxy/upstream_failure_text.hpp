#pragma once

#include <string_view>

#include "http/read_failure_text.hpp"
#include "server/server_replies.hpp"

// Every text an exchange with the upstream can fail with, other than those built around a
// platform's error text or a quoted piece of the answer (whose fixed parts are named here too).
// The metrics' failure classifier matches on these.
namespace sigproxy::proxy::upstream_text {

// All connections to the upstream are in use and the limit allows no new one.
inline constexpr std::string_view kNoFreeConnections = "no free connections available to host";
// The caller went away while the exchange was in progress: the server gave the exchange up.
inline constexpr std::string_view kCancelled = server::kExchangeCancelledText;
// The connection ended (closed or reset) before any byte of the answer came.
inline constexpr std::string_view kClosedBeforeFirstByteStart =
    "the server closed connection before returning the first response byte";
inline constexpr std::string_view kClosedBeforeFirstByte =
    "the server closed connection before returning the first response byte. Make sure the server "
    "returns 'Connection: close' response header before closing the connection";
static_assert(kClosedBeforeFirstByte.starts_with(kClosedBeforeFirstByteStart));
// The connection ended inside an answer's head or a body with a length.
using http::kUnexpectedEof;
// The head of an answer does not fit within the head limit.
using http::kSmallReadBuffer;
inline constexpr std::string_view kInvalidHeaderName = "invalid header name";
inline constexpr std::string_view kInvalidHeaderValue = "invalid header value";

// Connecting: "dial tcp4 127.0.0.1:PORT: connect: " and the platform's text, the time-out, or
// "dial tcp4: address PORT: invalid port".
inline constexpr std::string_view kConnectTimedOut = "dialing to the given TCP address timed out";
inline constexpr std::string_view kDialPrefix = "dial tcp4 ";
inline constexpr std::string_view kDialAddress = "127.0.0.1:";
inline constexpr std::string_view kConnectInfix = ": connect: ";
inline constexpr std::string_view kInvalidPortPrefix = "dial tcp4: address ";
inline constexpr std::string_view kInvalidPortSuffix = ": invalid port";
inline constexpr std::string_view kConnectionRefusedSuffix = ": connection refused";
// Platform texts of a connection the upstream dropped.
inline constexpr std::string_view kConnectionReset = "connection reset by peer";
inline constexpr std::string_view kBrokenPipe = "broken pipe";

// A malformed head: "error when reading response headers: " and the cause; a status line the
// reader cannot take starts "cannot parse "; chunked framing errors mention "chunk".
inline constexpr std::string_view kHeadErrorPrefix = "error when reading response headers: ";
inline constexpr std::string_view kCannotParsePrefix = "cannot parse ";
inline constexpr std::string_view kChunkWord = "chunk";

}  // namespace sigproxy::proxy::upstream_text
