// The upstream answer reader. The first input byte says whether the request was a HEAD and how
// the connection ends (a clean close, a reset, another read error); the rest is what the
// upstream sent.
//
// Properties: any cut of the bytes into two reads, or one byte per read, gives the same reply,
// status, failure (and, when complete, consumed count) as one read; a complete answer's body
// matches what its head announced.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "http/reply.hpp"
#include "proxy/response_reader.hpp"

namespace {

using namespace sigproxy;
using Reader = proxy::ResponseReader;

// Cast from a value modulo 3 in LLVMFuzzerTestOneInput, so the enumerators must keep the values 0,
// 1 and 2 and the modulus must match their number.
enum class Ending { close, reset, readError };

// consumed is the sum over all feeds, since the reader reports its count for the latest feed
// alone.
struct Outcome {
  Reader::Status status = Reader::Status::needMore;
  std::size_t consumed = 0;
  bool sawFirstByte = false;
  bool closeAfter = false;
  Reader::FailureKind failureKind = Reader::FailureKind::none;
  std::string errorText;
  http::Reply reply;
};

bool sameReply(const http::Reply& a, const http::Reply& b) {
  return a.status == b.status && a.reason == b.reason && a.server == b.server &&
         a.contentType == b.contentType && a.contentEncoding == b.contentEncoding &&
         a.lengthKind == b.lengthKind && a.contentLength == b.contentLength &&
         a.headers == b.headers && a.setCookies == b.setCookies &&
         a.closeConnection == b.closeConnection && a.body == b.body;
}

// A failed outcome still has its partly filled reply compared, and its error text must match too,
// so neither may depend on where the input was cut.
bool sameOutcome(const Outcome& a, const Outcome& b) {
  // After a failure the connection is dropped, so how much of its input counted is not defined.
  const bool sameConsumed = a.status != Reader::Status::complete || a.consumed == b.consumed;
  return a.status == b.status && sameConsumed && a.sawFirstByte == b.sawFirstByte &&
         a.closeAfter == b.closeAfter && a.failureKind == b.failureKind &&
         a.errorText == b.errorText && sameReply(a.reply, b.reply);
}

// Every piece goes to the same reader and the same reply, so a partial answer carries over from
// one piece to the next. With no pieces at all, feed is never called and the ending alone decides
// the outcome.
Outcome readInPieces(bool requestWasHead, Ending ending, std::span<const std::string_view> pieces) {
  Reader reader(requestWasHead);
  Outcome out;
  for (std::string_view piece : pieces) {
    out.status = reader.feed(piece, out.reply);
    fuzz::require(reader.consumed() <= piece.size(), "response: consumed more than fed");
    out.consumed += reader.consumed();
    // Later pieces are left unfed, so the total stops at the end of the answer however the input
    // was cut.
    if (out.status != Reader::Status::needMore) break;
    // The next piece starts after this one, so bytes left over here would never be offered again.
    fuzz::require(reader.consumed() == piece.size(), "response: needMore left input unconsumed");
  }
  // The connection's end is reported only to a reader that still waits; an answer already complete
  // or failed keeps its result.
  if (out.status == Reader::Status::needMore) {
    switch (ending) {
      case Ending::close:
        out.status = reader.endOfInput();
        break;
      case Ending::reset:
        out.status = reader.readFailed("connection reset by peer", true);
        break;
      case Ending::readError:
        out.status = reader.readFailed("i/o timeout", false);
        break;
    }
    fuzz::require(out.status != Reader::Status::needMore, "response: still needMore at the end");
  }
  fuzz::require(
      (out.status == Reader::Status::failed) == (reader.failureKind() != Reader::FailureKind::none),
      "response: failure kind set exactly when failed");
  fuzz::require((out.status == Reader::Status::failed) == !reader.errorText().empty(),
                "response: error text set exactly when failed");
  out.sawFirstByte = reader.sawFirstByte();
  out.closeAfter = reader.closeAfter();
  out.failureKind = reader.failureKind();
  out.errorText = reader.errorText();
  return out;
}

void checkComplete(const Outcome& out, bool requestWasHead) {
  const http::Reply& reply = out.reply;
  fuzz::require(reply.status >= 100 && reply.status <= 999, "response: status out of range");
  // A HEAD answer may announce 10 bytes and still must have an empty body, so this is decided
  // before the length kind is looked at.
  const bool bodiless =
      requestWasHead || reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (bodiless) {
    fuzz::require(reply.body.empty(), "response: body on an answer that has none");
  } else if (reply.lengthKind == http::LengthKind::bytes) {
    fuzz::require(reply.body.size() == static_cast<std::size_t>(reply.contentLength),
                  "response: body is not Content-Length bytes");
  }
  if (reply.lengthKind == http::LengthKind::untilClose && !bodiless)
    fuzz::require(out.closeAfter, "response: body until close but the connection is reused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool requestWasHead = (data[0] & 1) != 0;
  // A first byte of 5 gives a HEAD request and (5 >> 1) % 3 = 2, a read error.
  const Ending ending = static_cast<Ending>((data[0] >> 1) % 3);
  // With size 1 this is empty: the single read feeds one empty piece and the byte-by-byte run
  // feeds none, and both must agree.
  const std::string_view input = fuzz::asText(data + 1, size - 1);

  const std::string_view whole[] = {input};
  const Outcome expected = readInPieces(requestWasHead, ending, whole);
  // Checking this outcome is enough, as the other runs must equal it.
  if (expected.status == Reader::Status::complete) checkComplete(expected, requestWasHead);

  for (std::size_t at : fuzz::splitOffsets(input, {expected.consumed, Reader::kHeadLimit})) {
    const std::string_view halves[] = {input.substr(0, at), input.substr(at)};
    fuzz::require(sameOutcome(readInPieces(requestWasHead, ending, halves), expected),
                  "response: two reads give another outcome than one");
  }
  // This run costs one feed per byte, so longer inputs skip it.
  if (input.size() <= 2048) {
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < input.size(); ++i) bytes.push_back(input.substr(i, 1));
    fuzz::require(sameOutcome(readInPieces(requestWasHead, ending, bytes), expected),
                  "response: one byte per read gives another outcome than one read");
  }
  return 0;
}
