#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "http/chunked.hpp"
#include "http/head_limit.hpp"
#include "http/reply.hpp"

namespace sigproxy::proxy {

// Incremental reader of one upstream answer into a reply. Pure: the connection code feeds it the
// bytes it reads and tells it when the connection ended; it does no I/O.
class ResponseReader {
 public:
  enum class Status { needMore, complete, failed };
  // How a failure came about, for the attempt rules of the client and the metrics' kind of it
  // (relay_failure.hpp).
  enum class FailureKind {
    none,
    closedBeforeFirstByte,  // the connection ended (closed or reset) before any byte arrived
    headTooLarge,
    malformedHead,
    resetInHead,  // the connection was reset part-way through the head
    bodyCutShort,
    brokenChunked,
    readError,
  };

  static constexpr std::size_t kHeadLimit = http::kHeadLimit;

  // `requestWasHead`: the answer to a HEAD request has no body whatever its headers say.
  explicit ResponseReader(bool requestWasHead);

  // Feeds bytes read from the connection. `consumed()` then tells how many were part of the
  // answer; on `complete`, bytes after them were not asked for.
  [[nodiscard]] Status feed(std::string_view input, http::Reply& reply);
  // The upstream closed the connection cleanly.
  [[nodiscard]] Status endOfInput();
  // Reading failed (a reset, for example); `systemText` is the platform's text for it.
  [[nodiscard]] Status readFailed(std::string_view systemText, bool wasReset);

  // Body bytes the connection code may read straight into the end of `reply.body` instead of
  // feeding them through a buffer: what a body with a length still lacks, `kUnbounded` for a body
  // that ends with the connection, 0 otherwise (the head, a chunked body, a finished answer).
  // Reading no more than this never takes a byte beyond the answer.
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  std::size_t bodyBytesOwed() const;
  // The caller appended `count` bytes, at most `bodyBytesOwed()`, read from the connection to
  // `reply.body`. Same outcomes as `feed`; `consumed()` is then `count`.
  [[nodiscard]] Status bodyBytesRead(std::size_t count);
  // A chunked body is being read (its bytes are fed, framing and all).
  bool inChunkedBody() const { return phase_ == Phase::chunkedBody; }
  // The body of the final answer is being read and its length was announced: it is then
  // `reply.body.size() + bodyBytesOwed()` bytes long.
  bool inLengthBody() const { return phase_ == Phase::lengthBody; }

  std::size_t consumed() const { return consumed_; }
  bool sawFirstByte() const { return sawFirstByte_; }
  // The answer asks for the upstream connection to be closed after it.
  bool closeAfter() const { return closeAfter_; }
  FailureKind failureKind() const { return failureKind_; }
  const std::string& errorText() const { return errorText_; }

 private:
  // Implementation state; the implementation may change these freely.
  enum class Phase { head, lengthBody, chunkedBody, bodyUntilClose, complete, failed };

  Status takeHead(std::string_view input, http::Reply& reply);
  Status finishHead(std::string_view head, http::Reply& reply);
  Status takeBody(std::string_view input, http::Reply& reply);
  Status succeed();
  Status fail(FailureKind kind, std::string text);
  Status failHead(FailureKind kind, std::string_view cause, std::string_view head);
  Status status() const;

  bool requestWasHead_;
  Phase phase_ = Phase::head;
  std::string head_;            // head bytes of the current answer when it spans several feeds
  std::size_t lineStart_ = 0;   // where the unfinished line of the head begins
  bool sawStatusLine_ = false;  // a non-empty line of the current head has been seen
  std::size_t consumed_ = 0;
  bool sawFirstByte_ = false;
  bool closeAfter_ = false;
  FailureKind failureKind_ = FailureKind::none;
  std::string errorText_;
  std::int64_t remaining_ = 0;
  http::ChunkedDecoder chunked_{0, http::kHeadLimit, http::ChunkedDecoder::Side::response};
};

}  // namespace sigproxy::proxy
