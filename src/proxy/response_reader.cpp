#include "proxy/response_reader.hpp"

#include <algorithm>
#include <charconv>
#include <expected>
#include <optional>
#include <stdexcept>

#include "http/chunked.hpp"
#include "http/header.hpp"
#include "http/header_pool.hpp"
#include "http/signature_headers.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"
#include "proxy/upstream_failure_text.hpp"

// Interim answers: any number of 1xx answers other than 101 before the final one are read and
// dropped, each within its own head budget of kHeadLimit bytes, so a 100 Continue followed by a
// 103 Early Hints works as well as a single 100. 101 Switching Protocols is final: it has no body
// and the connection cannot be reused after it.
//
// Trailer fields of a chunked answer are read (and bounded) by the decoder but not relayed: the
// caller receives the decoded body with a length, which leaves no place for them.

namespace sigproxy::proxy {

namespace {

using Status = ResponseReader::Status;
using FailureKind = ResponseReader::FailureKind;

using upstream_text::kClosedBeforeFirstByte;
using upstream_text::kInvalidHeaderName;
using upstream_text::kInvalidHeaderValue;
using upstream_text::kSmallReadBuffer;
using upstream_text::kUnexpectedEof;
// Announced lengths are trusted for pre-allocation only up to this size.
constexpr std::int64_t kMaxReserve = std::int64_t{1} << 24;

std::string withQuoted(std::string_view prefix, std::string_view quoted) {
  std::string out(prefix);
  out += platform::goQuote(quoted);
  return out;
}

struct StatusLine {
  std::string_view protocol;
  int code = 0;
  std::string_view reason;
};

// protocol SP code [SP reason]; the code is three decimal digits.
std::expected<StatusLine, std::string> parseStatusLine(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos)
    return std::unexpected(
        withQuoted("cannot find whitespace in the first line of response ", line));
  StatusLine out;
  out.protocol = line.substr(0, space);
  std::string_view rest = line.substr(space + 1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0)
    return std::unexpected(withQuoted("cannot parse response status code. Response ", line));
  if (digits < rest.size() && rest[digits] != ' ')
    return std::unexpected(
        withQuoted("unexpected char at the end of status code. Response ", line));
  if (digits != 3 || rest[0] == '0')
    return std::unexpected(withQuoted("cannot parse response status code. Response ", line));
  std::from_chars(rest.data(), rest.data() + digits, out.code);
  if (digits < rest.size()) out.reason = rest.substr(digits + 1);
  // The phrase goes into the caller's status line: a NUL or bare CR there would be read one way
  // by one client and another way by the next.
  if (!std::ranges::all_of(out.reason, http::isFieldValueByte))
    return std::unexpected(withQuoted("invalid char in the reason phrase. Response ", line));
  return out;
}

std::optional<std::int64_t> parseLength(std::string_view value) {
  if (value.empty() || value.size() > 18) return std::nullopt;
  std::int64_t length = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size() || value.front() == '-')
    return std::nullopt;
  return length;
}

// What the header fields say about framing and the connection.
struct Framing {
  bool chunked = false;
  std::optional<std::int64_t> length;
  bool connectionClose = false;
  bool connectionKeepAlive = false;
};

void scanConnectionTokens(std::string_view value, Framing& framing) {
  platform::forEachListItem(value, [&framing](std::string_view token) {
    if (http::equalsIgnoreCase(token, "close")) framing.connectionClose = true;
    if (http::equalsIgnoreCase(token, "keep-alive")) framing.connectionKeepAlive = true;
  });
}

// Sorts one field (name normalised) into the reply. Returns the cause of a failure, if any.
std::optional<std::string> routeField(http::Header& field, http::Reply& reply, Framing& framing) {
  const std::string_view name = field.name;
  if (name == "Content-Length") {
    auto length = parseLength(field.value);
    if (!length) return withQuoted("invalid Content-Length ", field.value);
    if (framing.length && *framing.length != *length) return "conflicting Content-Length values";
    framing.length = length;
  } else if (name == "Transfer-Encoding") {
    if (http::equalsIgnoreCase(field.value, "identity")) return std::nullopt;
    if (!framing.chunked) reply.headers.push_back({std::move(field.name), "chunked"});
    framing.chunked = true;
  } else if (name == "Connection") {
    scanConnectionTokens(field.value, framing);
    // A bare "close" is fully described by the close mark.
    if (!http::equalsIgnoreCase(field.value, "close")) reply.headers.push_back(std::move(field));
  } else if (name == "Server") {
    reply.server = std::move(field.value);
  } else if (name == "Content-Type") {
    reply.contentType = std::move(field.value);
  } else if (name == "Content-Encoding") {
    reply.contentEncoding = std::move(field.value);
  } else if (name == "Set-Cookie") {
    reply.setCookies.push_back(std::move(field.value));
  } else if (name == "Date") {
    // The server sends its own.
  } else if (http::isSignatureHeader(name)) {
    // Only the proxy vouches for the body: the upstream's own would come first and be read.
  } else {
    reply.headers.push_back(std::move(field));
  }
  return std::nullopt;
}

}  // namespace

ResponseReader::ResponseReader(bool requestWasHead) : requestWasHead_(requestWasHead) {}

ResponseReader::Status ResponseReader::status() const {
  switch (phase_) {
    case Phase::complete:
      return Status::complete;
    case Phase::failed:
      return Status::failed;
    default:
      return Status::needMore;
  }
}

ResponseReader::Status ResponseReader::succeed() {
  phase_ = Phase::complete;
  return Status::complete;
}

ResponseReader::Status ResponseReader::fail(FailureKind kind, std::string text) {
  phase_ = Phase::failed;
  failureKind_ = kind;
  errorText_ = std::move(text);
  return Status::failed;
}

ResponseReader::Status ResponseReader::failHead(FailureKind kind, std::string_view cause,
                                                std::string_view head) {
  return fail(kind, http::headersReadErrorText("response", cause, head));
}

ResponseReader::Status ResponseReader::feed(std::string_view input, http::Reply& reply) {
  consumed_ = 0;
  if (phase_ == Phase::complete || phase_ == Phase::failed) return status();
  if (!input.empty()) sawFirstByte_ = true;
  while (phase_ == Phase::head && consumed_ < input.size()) {
    Status s = takeHead(input.substr(consumed_), reply);
    if (s != Status::needMore) return s;
  }
  if (phase_ == Phase::head) return Status::needMore;
  return takeBody(input.substr(consumed_), reply);
}

// Finds the end of the current head in what is buffered plus `input`. The common case, a head
// that arrives whole in one read, is parsed straight from `input` without copying.
ResponseReader::Status ResponseReader::takeHead(std::string_view input, http::Reply& reply) {
  const std::size_t buffered = head_.size();
  std::string_view buffer;
  if (buffered == 0) {
    buffer = input.substr(0, kHeadLimit);
  } else {
    head_.append(input.substr(0, kHeadLimit - buffered));
    buffer = head_;
  }

  std::size_t headEnd = std::string_view::npos;
  for (std::size_t lf; (lf = buffer.find('\n', lineStart_)) != std::string_view::npos;) {
    std::string_view line = buffer.substr(lineStart_, lf - lineStart_);
    lineStart_ = lf + 1;
    line = platform::withoutTrailingCr(line);
    if (!line.empty()) {
      sawStatusLine_ = true;
    } else if (sawStatusLine_) {
      headEnd = lf + 1;
      break;
    }
    // Empty lines before the status line are skipped.
  }

  if (headEnd == std::string_view::npos) {
    if (buffer.size() >= kHeadLimit)
      return failHead(FailureKind::headTooLarge, kSmallReadBuffer, buffer);
    if (buffered == 0) {
      head_.reserve(kHeadLimit);
      head_.assign(buffer);
    }
    consumed_ += input.size();
    return Status::needMore;
  }

  consumed_ += headEnd - buffered;
  Status s = finishHead(buffer.substr(0, headEnd), reply);
  head_.clear();
  lineStart_ = 0;
  sawStatusLine_ = false;
  return s;
}

ResponseReader::Status ResponseReader::finishHead(std::string_view head, http::Reply& reply) {
  std::size_t lineStart = 0;
  std::string_view first;
  while (first.empty()) {
    std::size_t lf = head.find('\n', lineStart);
    first = platform::withoutTrailingCr(head.substr(lineStart, lf - lineStart));
    lineStart = lf + 1;
  }
  auto statusLine = parseStatusLine(first);
  if (!statusLine) return failHead(FailureKind::malformedHead, statusLine.error(), head);
  const int code = statusLine->code;

  auto fields = http::parseHeaderLines(head.substr(lineStart));
  if (!fields) return failHead(FailureKind::malformedHead, fields.error(), head);
  // Bytes that would break the head written to the caller (a bare CR, NUL) are refused.
  if (auto unsafe = http::findUnsafeHeader(*fields))
    return failHead(FailureKind::malformedHead,
                    unsafe->inName ? kInvalidHeaderName : kInvalidHeaderValue, head);
  // An interim answer is dropped whole; the final one follows it.
  if (code >= 100 && code < 200 && code != 101) {
    http::recycleHeaderList(*fields);
    return Status::needMore;
  }

  reply.clear();
  Framing framing;
  for (auto& field : *fields) {
    if (auto cause = routeField(field, reply, framing))
      return failHead(FailureKind::malformedHead, *cause, head);
  }
  // What the reply took was moved out; the fields it dropped (Date) keep their strings.
  http::recycleHeaderList(*fields);

  reply.status = code;
  reply.reason = statusLine->reason;
  if (framing.connectionClose || code == 101) closeAfter_ = true;
  if (statusLine->protocol != "HTTP/1.1" && !framing.connectionKeepAlive) closeAfter_ = true;

  if (framing.chunked) {
    reply.lengthKind = http::LengthKind::chunked;
  } else if (framing.length) {
    reply.setLength(*framing.length);
  }

  const bool hasBody = !requestWasHead_ && code >= 200 && code != 204 && code != 304;
  if (!hasBody) return succeed();
  if (framing.chunked) {
    phase_ = Phase::chunkedBody;
  } else if (framing.length) {
    remaining_ = *framing.length;
    if (remaining_ == 0) return succeed();
    reply.body.reserve(static_cast<std::size_t>(std::min(remaining_, kMaxReserve)));
    phase_ = Phase::lengthBody;
  } else {
    reply.lengthKind = http::LengthKind::untilClose;
    closeAfter_ = true;
    phase_ = Phase::bodyUntilClose;
  }
  return Status::needMore;
}

ResponseReader::Status ResponseReader::takeBody(std::string_view input, http::Reply& reply) {
  switch (phase_) {
    case Phase::lengthBody: {
      std::size_t take = std::min(input.size(), static_cast<std::size_t>(remaining_));
      reply.body.append(input.substr(0, take));
      consumed_ += take;
      remaining_ -= static_cast<std::int64_t>(take);
      return remaining_ == 0 ? succeed() : Status::needMore;
    }
    case Phase::chunkedBody: {
      if (input.empty()) return Status::needMore;
      auto decoded = chunked_.feed(input, reply.body);
      consumed_ += chunked_.consumed();
      if (decoded == http::ChunkedDecoder::Status::done) return succeed();
      if (decoded == http::ChunkedDecoder::Status::failed)
        return fail(FailureKind::brokenChunked, chunked_.errorText());
      return Status::needMore;
    }
    case Phase::bodyUntilClose:
      reply.body.append(input);
      consumed_ += input.size();
      return Status::needMore;
    default:
      return status();
  }
}

std::size_t ResponseReader::bodyBytesOwed() const {
  switch (phase_) {
    case Phase::lengthBody:
      return static_cast<std::size_t>(remaining_);
    case Phase::bodyUntilClose:
      return kUnbounded;
    default:
      return 0;
  }
}

ResponseReader::Status ResponseReader::bodyBytesRead(std::size_t count) {
  if (count > bodyBytesOwed()) throw std::logic_error("more body bytes read than the answer owes");
  consumed_ = count;
  if (phase_ != Phase::lengthBody) return status();
  remaining_ -= static_cast<std::int64_t>(count);
  return remaining_ == 0 ? succeed() : Status::needMore;
}

ResponseReader::Status ResponseReader::endOfInput() {
  consumed_ = 0;
  switch (phase_) {
    case Phase::head:
      if (!sawFirstByte_)
        return fail(FailureKind::closedBeforeFirstByte, std::string(kClosedBeforeFirstByte));
      return failHead(FailureKind::malformedHead, kUnexpectedEof, head_);
    case Phase::lengthBody:
      return fail(FailureKind::bodyCutShort, std::string(kUnexpectedEof));
    case Phase::chunkedBody:
      // The decoder names where the framing stopped ("unexpected EOF" inside chunk data).
      chunked_.endOfInput();
      return fail(FailureKind::bodyCutShort, chunked_.errorText());
    case Phase::bodyUntilClose:
      return succeed();
    default:
      return status();
  }
}

ResponseReader::Status ResponseReader::readFailed(std::string_view systemText, bool wasReset) {
  consumed_ = 0;
  switch (phase_) {
    case Phase::head:
      if (!sawFirstByte_) {
        if (wasReset)
          return fail(FailureKind::closedBeforeFirstByte, std::string(kClosedBeforeFirstByte));
        return fail(FailureKind::readError, std::string(systemText));
      }
      return failHead(wasReset ? FailureKind::resetInHead : FailureKind::readError, systemText,
                      head_);
    case Phase::lengthBody:
    case Phase::chunkedBody:
      return fail(wasReset ? FailureKind::bodyCutShort : FailureKind::readError,
                  std::string(systemText));
    case Phase::bodyUntilClose:
      // A body that only ends with the connection is whole once the connection is gone, however
      // it went.
      if (wasReset) return succeed();
      return fail(FailureKind::readError, std::string(systemText));
    default:
      return status();
  }
}

}  // namespace sigproxy::proxy
