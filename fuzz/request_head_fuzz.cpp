// The request reader: the head parser, then the body reader the connection feeds (a
// Content-Length body, possibly held as a multipart form, or a chunked body with trailers).
// The first byte says how the body reader takes its bytes: bit 0 clear, every piece is fed;
// set, as the connection does, the first piece (what came in with the head) is fed and the
// bytes a body with a length still owes are then read straight onto its end. The request bytes
// follow.
//
// Properties: the head parser is pure and must give, for every prefix of the input, either "need
// more" or the verdict of the whole input (a complete head is the same head, parsed from the
// same number of bytes); the body reads the same (status, bytes or form, bytes taken, error
// reply) whatever cuts its bytes arrive in, and whichever way it takes them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "server/request_body.hpp"
#include "server/request_parser.hpp"

namespace {

using namespace sigproxy;
using Status = server::HeadParseResult::Status;

bool sameHead(const server::RequestHead& a, const server::RequestHead& b) {
  return a.request.method == b.request.method && a.request.target == b.request.target &&
         a.request.protocol == b.request.protocol && a.request.headers == b.request.headers &&
         a.framing == b.framing && a.contentLength == b.contentLength && a.http11 == b.http11 &&
         a.closeAfterReply == b.closeAfterReply && a.keepAliveRequested == b.keepAliveRequested &&
         a.expectContinue == b.expectContinue && a.trailerNames == b.trailerNames;
}

void checkPrefixes(std::string_view input, const server::HeadParseResult& whole) {
  bool sawError = false;
  for (std::size_t at : fuzz::splitOffsets(input, {whole.consumed, server::kReadBufferSize})) {
    const auto prefix = server::parseRequestHead(input.substr(0, at));
    switch (whole.status) {
      case Status::complete:
        if (at < whole.consumed) {
          fuzz::require(prefix.status == Status::needMore,
                        "head: prefix of a head is not needMore");
        } else {
          fuzz::require(prefix.status == Status::complete && prefix.consumed == whole.consumed &&
                            sameHead(prefix.head, whole.head),
                        "head: prefix holding the head parses differently");
        }
        break;
      case Status::tooLarge:
        fuzz::require(
            prefix.status == (at < server::kReadBufferSize ? Status::needMore : Status::tooLarge),
            "head: too large before the buffer is full, or not at it");
        break;
      case Status::error:
        // The text quotes the bytes buffered so far, so only the verdict is compared.
        fuzz::require(prefix.status == Status::needMore || prefix.status == Status::error,
                      "head: prefix of a malformed head is complete or too large");
        fuzz::require(!sawError || prefix.status == Status::error,
                      "head: longer prefix of a malformed head is needMore again");
        if (prefix.status == Status::error) {
          sawError = true;
          // "timeout" anywhere in the quoted bytes turns the reply into a 408, so the status
          // may differ when the bytes after the prefix hold it.
          if (prefix.error.status != 408 && whole.error.status != 408)
            fuzz::require(prefix.error.status == whole.error.status,
                          "head: prefix of a malformed head answers another status");
        }
        break;
      case Status::needMore:
        fuzz::require(prefix.status == Status::needMore,
                      "head: prefix of needMore is not needMore");
        break;
    }
  }
}

// What the body reader makes of `rest` fed in the given pieces, ended if it still wants more.
struct BodyOutcome {
  server::RequestBodyReader::Status status = server::RequestBodyReader::Status::needMore;
  http::Request request;
  std::size_t consumed = 0;
  http::Error error;

  bool operator==(const BodyOutcome& other) const {
    return status == other.status && request.body == other.request.body &&
           request.form == other.request.form && consumed == other.consumed &&
           error.text == other.error.text && error.status == other.error.status;
  }
};

enum class Taking { fed, readDirect };

// Appends to the body what it still owes, from the front of `piece`, as a read straight into the
// body does; what is left of the piece after the body is complete belongs to the next request.
void readOwedBytes(server::RequestBodyReader& reader, std::string_view& piece,
                   BodyOutcome& out) {
  while (!piece.empty() && reader.bodyBytesOwed() > 0) {
    const std::size_t owed = reader.bodyBytesOwed();
    const std::size_t n = std::min(owed, piece.size());
    out.request.body.append(piece.substr(0, n));
    reader.bodyBytesRead(out.request, n);
    fuzz::require(reader.consumed() == n, "body: a direct read was not counted whole");
    fuzz::require(reader.status() == server::RequestBodyReader::Status::needMore ||
                      (n == owed && reader.bodyBytesOwed() == 0),
                  "body: a direct read ended the body before its length");
    out.consumed += n;
    piece.remove_prefix(n);
  }
}

BodyOutcome readBodyInPieces(const server::RequestHead& head,
                             std::span<const std::string_view> pieces, Taking taking) {
  using Status = server::RequestBodyReader::Status;
  BodyOutcome out;
  out.request = head.request;
  server::RequestBodyReader reader(head);
  bool first = true;
  for (std::string_view piece : pieces) {
    if (reader.status() != Status::needMore) break;
    if (taking == Taking::readDirect && !first) {
      readOwedBytes(reader, piece, out);
      if (reader.status() != Status::needMore) break;
      if (piece.empty()) continue;
    }
    first = false;
    reader.feed(piece, out.request);
    fuzz::require(reader.consumed() <= piece.size(), "body: consumed more than fed");
    fuzz::require(reader.status() != Status::needMore || reader.consumed() == piece.size(),
                  "body: needMore left input unconsumed");
    out.consumed += reader.consumed();
  }
  if (reader.status() == Status::needMore)
    fuzz::require(reader.endOfInput() == Status::failed, "body: end of input did not fail");
  out.status = reader.status();
  out.error = reader.error();
  if (out.status == Status::failed)
    fuzz::require(out.error.status >= 400 && !out.error.text.empty(), "body: odd error reply");
  if (out.status == Status::complete && out.request.form)
    fuzz::require(out.request.body.empty(), "body: a form kept its bytes too");
  return out;
}

// The body the head announces decodes the same whatever cuts its bytes arrive in, and whichever
// way they are taken: the outcome of the whole input fed at once is the one to match.
void readBody(const server::RequestHead& head, std::string_view rest, Taking taking) {
  fuzz::require(head.framing != server::BodyFraming::contentLength || head.contentLength >= 0,
                "head: negative Content-Length");
  const std::string_view whole[] = {rest};
  const BodyOutcome expected = readBodyInPieces(head, whole, Taking::fed);
  for (std::size_t at : fuzz::splitOffsets(rest, {expected.consumed})) {
    const std::string_view halves[] = {rest.substr(0, at), rest.substr(at)};
    fuzz::require(readBodyInPieces(head, halves, taking) == expected,
                  "body: two pieces read differently from one");
  }
  if (rest.size() <= 2048) {
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < rest.size(); ++i) bytes.push_back(rest.substr(i, 1));
    fuzz::require(readBodyInPieces(head, bytes, taking) == expected,
                  "body: byte-by-byte reads differently from one piece");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Taking taking = (data[0] & 1) != 0 ? Taking::readDirect : Taking::fed;
  const std::string_view input = fuzz::asText(data + 1, size - 1);
  const auto whole = server::parseRequestHead(input);
  checkPrefixes(input, whole);

  switch (whole.status) {
    case Status::complete:
      fuzz::require(whole.consumed <= input.size() && whole.consumed <= server::kReadBufferSize,
                    "head: consumed past the buffer");
      readBody(whole.head, input.substr(whole.consumed), taking);
      break;
    case Status::error:
    case Status::tooLarge:
      fuzz::require(whole.error.status >= 400 && !whole.error.text.empty(),
                    "head: failure without an error reply");
      break;
    case Status::needMore:
      // 408 when the quoted bytes happen to mention a timeout.
      if (auto cut = server::headCutShort(input))
        fuzz::require(cut->status == 400 || cut->status == 408,
                      "head: a head cut short is not 400");
      break;
  }
  return 0;
}
