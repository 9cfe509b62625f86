#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/header.hpp"

namespace sigproxy::http {

// Incremental decoder of a chunked body, shared by the server (request bodies) and the upstream
// client (answers). Pure: no I/O, bytes in, decoded bytes out.
class ChunkedDecoder {
 public:
  enum class Status { needMore, done, failed };
  enum class Failure { none, malformed, bodyTooLarge, trailerTooLarge };

  // maxBody 0: no limit on the decoded size. maxTrailer: bytes the trailer section may take.
  explicit ChunkedDecoder(std::size_t maxBody = 0, std::size_t maxTrailer = 4096);

  // Decodes what it can of `input`, appending chunk data to `body`. `consumed()` then says how
  // many bytes of `input` were used; after `done` the rest belongs to whatever follows.
  Status feed(std::string_view input, std::string& body);
  // The input ended before the body was complete: fails with the text for where it stopped.
  Status endOfInput();

  std::size_t consumed() const { return consumed_; }
  Failure failure() const { return failure_; }
  const std::string& errorText() const { return errorText_; }
  const HeaderList& trailers() const { return trailers_; }

 private:
  // Implementation state; the implementation may change these freely.
  std::size_t maxBody_;
  std::size_t maxTrailer_;
  std::size_t consumed_ = 0;
  Failure failure_ = Failure::none;
  std::string errorText_;
  HeaderList trailers_;
  int state_ = 0;
  std::size_t chunkRemaining_ = 0;
  std::size_t sizeDigits_ = 0;
  std::size_t total_ = 0;
  std::string pending_;
};

}  // namespace sigproxy::http
