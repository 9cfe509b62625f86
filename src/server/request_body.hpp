#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/chunked.hpp"
#include "http/error.hpp"
#include "http/request.hpp"
#include "server/request_parser.hpp"

namespace sigproxy::server {

// Incremental reader of the body a request head announces, under the server's body and trailer
// limits. Pure: the connection feeds it the bytes it reads and tells it how reading ended; it
// does no I/O. Once complete, the request holds the body, or the form a multipart/form-data body
// with a length decodes to; once failed, `error()` is the server-level error reply.
class RequestBodyReader {
 public:
  enum class Status { needMore, complete, failed };

  // A head without a body is complete at once; a Content-Length over the body limit fails at
  // once, before any byte of the body is read.
  explicit RequestBodyReader(const RequestHead& head);

  // Feeds bytes read after the head. `consumed()` then says how many were part of the body: all
  // of them on `needMore`; on `complete` the rest belongs to the next request. Once complete or
  // failed, further calls consume nothing and return the same status.
  Status feed(std::string_view input, http::Request& request);
  // Bytes a body with a length still lacks, which the caller may read straight onto the end of
  // `request.body` instead of feeding them; 0 for a chunked body and a finished one.
  std::size_t bodyBytesOwed() const;
  // The caller appended `count` bytes, at most `bodyBytesOwed()`, to `request.body`. More is
  // the caller's bug, and throws std::logic_error.
  Status bodyBytesRead(http::Request& request, std::size_t count);
  // The client closed the connection cleanly.
  Status endOfInput();
  // Reading failed; `timedOut` when the operating system reported a time-out.
  Status readFailed(bool timedOut);

  Status status() const { return status_; }
  std::size_t consumed() const { return consumed_; }
  const http::Error& error() const { return error_; }

 private:
  Status finish(http::Request& request);
  Status fail(http::Error error);

  BodyFraming framing_;
  Status status_ = Status::needMore;
  std::size_t owed_ = 0;  // of a body with a length
  std::optional<http::ChunkedDecoder> chunked_;
  std::size_t consumed_ = 0;
  http::Error error_;
};

}  // namespace sigproxy::server
