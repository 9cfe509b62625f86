#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/head_limit.hpp"
#include "http/header.hpp"
#include "http/header_lines.hpp"

namespace sigproxy::http {

// Incremental decoder of a chunked body, shared by the server (request bodies) and the upstream
// client (answers). Pure: no I/O, bytes in, decoded bytes out.
//
// Framing accepted: a size of 1 to 15 hex digits, anything up to the CR of the size line ignored
// (extensions; the line at most kHeadLimit bytes), LF, the data, CR LF; after the zero-size chunk,
// trailer lines read like header lines up to the empty line that ends them.
class ChunkedDecoder {
 public:
  enum class Status { needMore, done, failed };
  enum class Failure {
    none,
    malformed,        // broken framing, bad trailer line, or input that ended early
    bodyTooLarge,     // a chunk would take the decoded size past maxBody
    trailerTooLarge,  // the trailer section does not fit in maxTrailer bytes
  };
  // Which message the body belongs to; only the wording of the trailer errors depends on it.
  enum class Side { request, response };

  // maxBody 0: no limit on the decoded size. maxTrailer: bytes the trailer section may take,
  // its final empty line included.
  explicit ChunkedDecoder(std::size_t maxBody = 0, std::size_t maxTrailer = kHeadLimit,
                          Side side = Side::request);

  // Decodes what it can of `input`, appending chunk data to `body`. `consumed()` then says how
  // many bytes of `input` were used: all of them on `needMore` (partial lines are kept inside
  // the decoder); after `done` the rest belongs to whatever follows. Once `done` or `failed`,
  // further calls consume nothing and return the same status.
  [[nodiscard]] Status feed(std::string_view input, std::string& body);
  // The input ended before the body was complete: fails with the text for where it stopped.
  Status endOfInput();

  std::size_t consumed() const { return consumed_; }
  Failure failure() const { return failure_; }
  const std::string& errorText() const { return errorText_; }
  const HeaderList& trailers() const { return trailers_; }
  // Decoded bytes so far.
  std::size_t decodedSize() const { return total_; }

 private:
  enum class State {
    sizeStart,   // first hex digit of a size line
    sizeDigits,  // more hex digits
    sizeRest,    // extensions, up to the CR
    sizeLf,      // the LF after that CR
    data,
    dataCr,
    dataLf,
    trailer,  // lines after the zero-size chunk
    done,
    failed,
  };

  // Records the failure; returns false so framing steps can `return reject(...)`.
  bool reject(Failure failure, std::string text);
  std::string endOfInputText() const;
  // Handles one byte of framing (every state but `data`); returns false once it has failed.
  bool step(char c);
  bool endSizeDigits();
  bool trailerByte(char c);

  std::size_t maxBody_;
  std::size_t maxTrailer_;
  Side side_;
  State state_ = State::sizeStart;
  std::size_t consumed_ = 0;
  Failure failure_ = Failure::none;
  std::string errorText_;
  HeaderList trailers_;
  std::uint64_t chunkSize_ = 0;
  std::size_t chunkRemaining_ = 0;
  std::size_t sizeDigits_ = 0;
  std::size_t sizeLineBytes_ = 0;  // of the size line so far, before its CR
  std::size_t total_ = 0;
  std::string trailerBytes_;  // the trailer section buffered so far
  std::size_t trailerLineStart_ = 0;
};

}  // namespace sigproxy::http
