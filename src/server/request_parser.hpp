#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/error.hpp"
#include "http/head_limit.hpp"
#include "http/request.hpp"

namespace sigproxy::server {

// The server's read limits.
inline constexpr std::size_t kReadBufferSize =
    http::kHeadLimit;  // request line, headers, empty line
inline constexpr std::size_t kMaxTrailerSize =
    http::kHeadLimit;                                    // trailer section of a chunked body
inline constexpr std::int64_t kMaxBodySize = 4'194'304;  // decoded body, either framing

// How the body that follows a head is framed.
enum class BodyFraming {
  none,           // GET or HEAD without a length: no body at all
  contentLength,  // exactly `contentLength` bytes (0 for a bodiless POST and the like)
  chunked,
};

// Everything the server learns from a request head.
struct RequestHead {
  http::Request request;  // method, target, protocol and headers; body and form left empty
  BodyFraming framing = BodyFraming::none;
  std::int64_t contentLength = 0;  // meaningful for BodyFraming::contentLength
  bool http11 = false;             // the protocol is exactly "HTTP/1.1"
  bool closeAfterReply = false;    // the connection closes once this request is answered
  // A request that is not HTTP/1.1 asked for keep-alive: its reply carries
  // "Connection: keep-alive".
  bool keepAliveRequested = false;
  bool expectContinue = false;            // "Expect: 100-continue": send 100 before the body
  std::vector<std::string> trailerNames;  // from "Trailer", names normalised
};

struct HeadParseResult {
  enum class Status {
    complete,  // `head` holds the request; `consumed` bytes of the buffer were its head
    needMore,  // read more and call again with everything buffered
    tooLarge,  // no complete head within kReadBufferSize bytes; `error` is the 431 reply
    error,     // malformed; `error` is the reply to send before closing
  };

  Status status = Status::needMore;
  std::size_t consumed = 0;  // leading empty lines and the final empty line included
  RequestHead head;
  http::Error error;
};

// Parses the head of a request from the front of `buffered`, the bytes read so far. Pure: call
// it again with the whole buffer whenever more bytes arrive. Only the first `headLimit` bytes
// are looked at, so a head of exactly that size is accepted and a longer one is `tooLarge` as
// soon as that many bytes are buffered. A malformed head is reported once it is complete, with
// the buffered bytes quoted in the text.
HeadParseResult parseRequestHead(std::string_view buffered,
                                 std::size_t headLimit = kReadBufferSize);

// The peer closed the connection with `buffered` holding part of a head. Nothing when it held
// nothing but the empty lines a client may send between requests (the connection just ends);
// otherwise the 400 reply for a head cut short.
std::optional<http::Error> headCutShort(std::string_view buffered);

}  // namespace sigproxy::server
