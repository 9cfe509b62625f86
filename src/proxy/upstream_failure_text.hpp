#pragma once

#include <string_view>

#include "http/read_failure_text.hpp"
#include "server/server_replies.hpp"

// Every text a relay can fail with, other than those built around a platform's error text or a
// quoted piece of the answer (whose fixed parts are named here too). Where a failure is made,
// upstream_failure.hpp gives it its kind beside its text.
namespace sigproxy::proxy::upstream_text {

// The upstream is always this host, at the upstream port: the Host header and the dial texts
// spell it.
inline constexpr std::string_view kUpstreamHostPrefix = "127.0.0.1:";

// All connections to the upstream are in use and the limit allows no new one.
inline constexpr std::string_view kNoFreeConnections = "no free connections available to host";
// The caller went away while the exchange was in progress: the server gave the exchange up.
inline constexpr std::string_view kCancelled = server::kExchangeCancelledText;
// The connection ended (closed or reset) before any byte of the answer came.
inline constexpr std::string_view kClosedBeforeFirstByte =
    "the server closed connection before returning the first response byte. Make sure the server "
    "returns 'Connection: close' response header before closing the connection";
// The connection ended inside an answer's head or a body with a length.
using http::kUnexpectedEof;
// The head of an answer does not fit within the head limit.
using http::kSmallReadBuffer;
inline constexpr std::string_view kInvalidHeaderName = "invalid header name";
inline constexpr std::string_view kInvalidHeaderValue = "invalid header value";
// The upstream answered 101: the caller would be told the protocol changed while this proxy
// goes on speaking HTTP to it.
inline constexpr std::string_view kSwitchedProtocolsNotRelayed =
    "the upstream answered 101 Switching Protocols; this proxy does not relay switched protocols";

// Connecting: "dial tcp4 127.0.0.1:PORT: connect: " and the platform's text, the time-out, or
// "dial tcp4: address PORT: invalid port".
inline constexpr std::string_view kConnectTimedOut = "dialing to the given TCP address timed out";
inline constexpr std::string_view kDialPrefix = "dial tcp4 ";
inline constexpr std::string_view kConnectInfix = ": connect: ";
inline constexpr std::string_view kInvalidPortPrefix = "dial tcp4: address ";
inline constexpr std::string_view kInvalidPortSuffix = ": invalid port";

// Before any exchange: a request target that is not a path, and a multipart form that cannot be
// encoded again ("error when marshaling multipart form: " and the encoder's cause).
inline constexpr std::string_view kTargetNotAPath =
    "the request target is not a path beginning with \"/\"";
inline constexpr std::string_view kFormNotEncodedPrefix = "error when marshaling multipart form: ";

}  // namespace sigproxy::proxy::upstream_text
