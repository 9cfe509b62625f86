// The request reader: the head parser, then the body its framing announces (a Content-Length
// body, possibly multipart, or a chunked body with trailers), as the connection reads them.
//
// Properties: the head parser is pure and must give, for every prefix of the input, either "need
// more" or the verdict of the whole input (a complete head is the same head, parsed from the
// same number of bytes); a chunked body decodes the same whatever cuts its bytes arrive in.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chunked_run.hpp"
#include "fuzz_check.hpp"
#include "http/multipart.hpp"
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

void readBody(const server::RequestHead& head, std::string_view rest) {
  switch (head.framing) {
    case server::BodyFraming::none:
      return;
    case server::BodyFraming::contentLength: {
      fuzz::require(head.contentLength >= 0, "head: negative Content-Length");
      if (server::contentLengthTooLarge(head.contentLength)) return;
      if (rest.size() < static_cast<std::size_t>(head.contentLength)) {
        (void)server::bodyCutShort();
        return;
      }
      const std::string_view body = rest.substr(0, static_cast<std::size_t>(head.contentLength));
      const std::string* contentType = head.request.header("Content-Type");
      if (contentType == nullptr) return;
      if (auto boundary = http::multipartBoundary(*contentType))
        (void)http::parseMultipartForm(body, *boundary);
      return;
    }
    case server::BodyFraming::chunked: {
      const auto outcome = fuzz::checkChunkedSplits(rest, server::requestBodyDecoder);
      if (outcome.status == http::ChunkedDecoder::Status::failed) {
        http::ChunkedDecoder failed = server::requestBodyDecoder();
        std::string body;
        (void)failed.feed(rest, body);
        failed.endOfInput();
        const http::Error reply = server::chunkedBodyError(failed);
        fuzz::require(reply.status >= 400 && !reply.text.empty(), "chunked: odd error reply");
      }
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  const auto whole = server::parseRequestHead(input);
  checkPrefixes(input, whole);

  switch (whole.status) {
    case Status::complete:
      fuzz::require(whole.consumed <= input.size() && whole.consumed <= server::kReadBufferSize,
                    "head: consumed past the buffer");
      readBody(whole.head, input.substr(whole.consumed));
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
