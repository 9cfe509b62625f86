#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/chunked.hpp"
#include "http/reply.hpp"

namespace sigproxy::proxy {

// Incremental reader of one upstream answer into a reply. Pure: the connection code feeds it the
// bytes it reads and tells it when the connection ended; it does no I/O.
class ResponseReader {
 public:
  enum class Status { needMore, complete, failed };
  // How a failure came about, for the attempt rules of the client.
  enum class FailureKind {
    none,
    closedBeforeFirstByte,  // the connection ended (closed or reset) before any byte arrived
    headTooLarge,
    malformedHead,
    bodyCutShort,
    brokenChunked,
    readError,
  };

  static constexpr std::size_t kHeadLimit = 4096;

  // `requestWasHead`: the answer to a HEAD request has no body whatever its headers say.
  explicit ResponseReader(bool requestWasHead);

  // Feeds bytes read from the connection. `consumed()` then tells how many were part of the
  // answer; on `complete`, bytes after them were not asked for.
  Status feed(std::string_view input, http::Reply& reply);
  // The upstream closed the connection cleanly.
  Status endOfInput(http::Reply& reply);
  // Reading failed (a reset, for example); `systemText` is the platform's text for it.
  Status readFailed(http::Reply& reply, std::string_view systemText, bool wasReset);

  std::size_t consumed() const { return consumed_; }
  bool sawFirstByte() const { return sawFirstByte_; }
  // The answer asks for the upstream connection to be closed after it.
  bool closeAfter() const { return closeAfter_; }
  FailureKind failureKind() const { return failureKind_; }
  const std::string& errorText() const { return errorText_; }

 private:
  // Implementation state; the implementation may change these freely.
  bool requestWasHead_;
  int state_ = 0;
  std::string head_;
  std::size_t consumed_ = 0;
  bool sawFirstByte_ = false;
  bool closeAfter_ = false;
  FailureKind failureKind_ = FailureKind::none;
  std::string errorText_;
  std::int64_t remaining_ = 0;
  ChunkedDecoder chunked_;
};

}  // namespace sigproxy::proxy
