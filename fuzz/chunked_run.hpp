#pragma once

// Runs a chunked decoder over input cut into pieces, for targets that compare the outcome of
// different cuts.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "http/chunked.hpp"

namespace sigproxy::fuzz {

struct ChunkedOutcome {
  http::ChunkedDecoder::Status status = http::ChunkedDecoder::Status::needMore;
  std::string body;
  std::size_t consumed = 0;  // input bytes the decoder took, over all pieces
  http::ChunkedDecoder::Failure failure = http::ChunkedDecoder::Failure::none;
  std::string errorText;
  http::HeaderList trailers;

  bool operator==(const ChunkedOutcome&) const = default;
};

// Feeds the pieces in order until the decoder stops asking for more, then ends the input if it
// still does. Checks the feeding contract on the way.
inline ChunkedOutcome decodeInPieces(http::ChunkedDecoder decoder,
                                     std::span<const std::string_view> pieces) {
  using Status = http::ChunkedDecoder::Status;
  ChunkedOutcome out;
  for (std::string_view piece : pieces) {
    out.status = decoder.feed(piece, out.body);
    require(decoder.consumed() <= piece.size(), "chunked: consumed more than fed");
    out.consumed += decoder.consumed();
    if (out.status == Status::needMore) {
      require(decoder.consumed() == piece.size(), "chunked: needMore left input unconsumed");
    } else {
      break;
    }
  }
  if (out.status == Status::needMore) {
    out.status = decoder.endOfInput();
    require(out.status == Status::failed, "chunked: end of input before the end did not fail");
  }
  if (out.status == Status::done) {
    require(decoder.decodedSize() == out.body.size(), "chunked: decoded size is not the body size");
  }
  require((out.status == Status::failed) == !decoder.errorText().empty(),
          "chunked: error text set exactly when failed");

  // A finished decoder takes nothing more and keeps its verdict.
  const std::size_t bodySize = out.body.size();
  require(decoder.feed("0\r\n\r\n", out.body) == out.status && decoder.consumed() == 0 &&
              out.body.size() == bodySize,
          "chunked: a finished decoder took more input");

  out.failure = decoder.failure();
  out.errorText = decoder.errorText();
  out.trailers = decoder.trailers();
  return out;
}

// The whole input at once must give the same outcome as the input cut in two at each offset, and
// (for inputs short enough) as the input fed one byte at a time.
template <typename MakeDecoder>
ChunkedOutcome checkChunkedSplits(std::string_view input, MakeDecoder makeDecoder) {
  const std::string_view whole[] = {input};
  const ChunkedOutcome expected = decodeInPieces(makeDecoder(), whole);
  for (std::size_t at : splitOffsets(input, {expected.consumed})) {
    const std::string_view halves[] = {input.substr(0, at), input.substr(at)};
    require(decodeInPieces(makeDecoder(), halves) == expected,
            "chunked: two pieces decode differently from one");
  }
  if (input.size() <= 2048) {
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < input.size(); ++i) bytes.push_back(input.substr(i, 1));
    require(decodeInPieces(makeDecoder(), bytes) == expected,
            "chunked: byte-by-byte decodes differently from one piece");
  }
  return expected;
}

}  // namespace sigproxy::fuzz
