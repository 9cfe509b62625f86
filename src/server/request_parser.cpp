#include "server/request_parser.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <limits>

#include "http/header.hpp"
#include "http/header_lines.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"
#include "server/server_replies.hpp"

namespace sigproxy::server {

namespace {

using Status = HeadParseResult::Status;

// Fields a sender may not announce as trailers: framing (a trailer cannot change how the body
// it follows was delimited), routing, connection management, request modifiers, and
// authentication and cookies (a proxy must see those before acting on the body). Normalised.
constexpr std::array<std::string_view, 23> kForbiddenTrailers = {
    "Authorization",
    "Cache-Control",
    "Connection",
    "Content-Encoding",
    "Content-Length",
    "Content-Range",
    "Content-Type",
    "Cookie",
    "Expect",
    "Host",
    "Keep-Alive",
    "Max-Forwards",
    "Pragma",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Proxy-Connection",
    "Range",
    "Set-Cookie",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
    "Www-Authenticate",
};

// Length of the empty lines (LF or CR LF) at the front; some clients send a CR LF after a body.
std::size_t leadingEmptyLines(std::string_view bytes) {
  std::size_t pos = 0;
  while (true) {
    if (bytes.substr(pos).starts_with("\n")) {
      pos += 1;
    } else if (bytes.substr(pos).starts_with("\r\n")) {
      pos += 2;
    } else {
      return pos;
    }
  }
}

std::expected<std::int64_t, std::string_view> parseContentLength(std::string_view text) {
  if (text.empty()) return std::unexpected("empty integer");
  if (text.front() < '0' || text.front() > '9')
    return std::unexpected("unexpected first char found. Expecting 0-9");
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("non-numeric chars found");
    int digit = c - '0';
    if (value > (kMax - digit) / 10) return std::unexpected("too long int");
    value = value * 10 + digit;
  }
  return value;
}

HeadParseResult failed(std::string_view reason, std::string_view buffered) {
  HeadParseResult result;
  result.status = Status::error;
  result.error = malformedRequest(http::headersReadErrorText("request", reason, buffered));
  return result;
}

// "HTTP/" digit "." digit, major version 1 or above; case-sensitive.
bool isRelayableVersion(std::string_view protocol) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  return protocol.size() == 8 && protocol.starts_with("HTTP/") && isDigit(protocol[5]) &&
         protocol[5] != '0' && protocol[6] == '.' && isDigit(protocol[7]);
}

// Splits the request line into method, target and protocol; the reason on failure.
std::optional<std::string> parseRequestLine(std::string_view line, std::string_view buffered,
                                            http::Request& request) {
  std::size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos || firstSpace == 0)
    return "cannot find http request method in " + platform::goQuote(buffered);
  std::string_view rest = line.substr(firstSpace + 1);
  std::size_t lastSpace = rest.rfind(' ');
  std::string_view target = rest.substr(0, lastSpace);
  if (target.empty()) return "requestURI cannot be empty in " + platform::goQuote(buffered);
  // A bare CR is a line end to some parsers and not to others: such a request line would be
  // read one way here and another way upstream, so it is refused.
  if (line.find('\r') != std::string_view::npos)
    return "invalid bare CR in the request line " + platform::goQuote(line);
  std::string_view protocol = lastSpace == std::string_view::npos ? std::string_view("HTTP/1.0")
                                                                  : rest.substr(lastSpace + 1);
  // Only a version every peer reads alike is relayed: an upstream that takes another token for
  // HTTP/0.9 would answer without a head, and its body would then be read as one.
  if (!isRelayableVersion(protocol)) return "malformed HTTP version " + platform::goQuote(protocol);
  // The target ends at the first space for other parsers: "GET /a HTTP/1.1 /b HTTP/1.1" is a
  // request for /a to them.
  if (target.find(' ') != std::string_view::npos)
    return "invalid space in the request target " + platform::goQuote(target);
  // A control byte is no part of any target (RFC 9112): rewriting or dropping it would relay,
  // and sign, an answer for another resource than the one asked for.
  if (std::ranges::any_of(target, platform::isControlByte))
    return "invalid control byte in the request target " + platform::goQuote(target);
  request.method = line.substr(0, firstSpace);
  request.target = target;
  request.protocol = protocol;
  return std::nullopt;
}

// Why a head is refused: a malformed one with its reason, or a reply of its own.
struct HeadRefusal {
  const ServerReply* reply = nullptr;  // null: malformed, for `reason`
  std::string reason;
};

HeadRefusal malformed(std::string reason) {
  return {nullptr, std::move(reason)};
}

// Reads the headers that concern the server into `head`; why it is refused, if it is.
std::optional<HeadRefusal> interpretHeaders(RequestHead& head) {
  const http::Request& request = head.request;
  bool chunked = false;
  bool closeAsked = false;
  bool keepAliveListed = false;
  std::size_t transferEncodings = 0;
  for (const http::Header& h : request.headers) {
    if (h.name == "Transfer-Encoding") {
      ++transferEncodings;
      // One coding alone, read the same way by every peer: chunked, or identity (no coding at
      // all, so Content-Length frames the body). Lists, other codings and repeated headers
      // could end the body at different places here and in a front end.
      if (transferEncodings > 1 ||
          (h.value != "identity" && !http::equalsIgnoreCase(h.value, "chunked")))
        return HeadRefusal{&kNotImplemented, {}};
      chunked = h.value != "identity";
    } else if (h.name == "Connection") {
      closeAsked = closeAsked || h.value == "close";
      platform::forEachListItem(h.value, [&](std::string_view item) {
        keepAliveListed = keepAliveListed || http::equalsIgnoreCase(item, "keep-alive");
      });
    } else if (h.name == "Trailer") {
      platform::forEachListItem(h.value, [&](std::string_view item) {
        head.trailerNames.push_back(http::normalizeHeaderName(item));
      });
    }
  }
  for (const std::string& name : head.trailerNames) {
    if (std::ranges::find(kForbiddenTrailers, name) != kForbiddenTrailers.end())
      return malformed("contain forbidden trailer");
  }

  // A chunked body ignores Content-Length entirely, so its value is not even checked (nor
  // forwarded).
  if (chunked) {
    head.framing = BodyFraming::chunked;
  } else if (request.header("Content-Length") != nullptr) {
    // Repeated values must agree: a front end that takes the first and this server taking the
    // last would otherwise end the body at different places.
    std::optional<std::int64_t> agreed;
    for (const http::Header& h : request.headers) {
      if (h.name != "Content-Length") continue;
      auto length = parseContentLength(h.value);
      if (!length) return malformed("cannot parse Content-Length: " + std::string(length.error()));
      if (agreed && *agreed != *length) return malformed("conflicting Content-Length values");
      agreed = *length;
    }
    head.framing = BodyFraming::contentLength;
    head.contentLength = *agreed;
  } else if (request.method != "GET" && request.method != "HEAD") {
    head.framing = BodyFraming::contentLength;
    head.contentLength = 0;
  }

  head.http11 = request.protocol == "HTTP/1.1";
  // A length beside chunked framing means some peer in front may have framed the body by the
  // length, and would take what follows it for another request than this server does: nothing
  // after this request is read (RFC 9112, section 6.1).
  const bool framedTwoWays = chunked && request.header("Content-Length") != nullptr;
  // An HTTP/1.0 peer on the same connection may not know chunked framing at all.
  head.closeAfterReply =
      closeAsked || framedTwoWays || (!head.http11 && (!keepAliveListed || chunked));
  head.keepAliveRequested = !head.http11 && !head.closeAfterReply;
  const std::string* expect = request.lastHeader("Expect");
  head.expectContinue = expect != nullptr && *expect == "100-continue";
  return std::nullopt;
}

}  // namespace

HeadParseResult parseRequestHead(std::string_view buffered, std::size_t headLimit) {
  // Bytes past the read buffer could never have been buffered together with the head.
  std::string_view window = buffered.substr(0, std::min(buffered.size(), headLimit));
  std::size_t lineStart = leadingEmptyLines(window);
  std::size_t lineEnd = window.find('\n', lineStart);
  std::size_t blockEnd = lineEnd == std::string_view::npos
                             ? std::string_view::npos
                             : http::findHeaderBlockEnd(window.substr(lineEnd + 1));
  if (blockEnd == std::string_view::npos) {
    HeadParseResult result;
    if (buffered.size() >= headLimit) {
      result.status = Status::tooLarge;
      result.error = kHeadTooLarge.error();
    }
    return result;
  }

  HeadParseResult result;
  std::string_view line = window.substr(lineStart, lineEnd - lineStart);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (auto reason = parseRequestLine(line, buffered, result.head.request))
    return failed(*reason, buffered);

  auto headers = http::parseHeaderLines(window.substr(lineEnd + 1, blockEnd));
  if (!headers) return failed(headers.error(), buffered);
  if (auto unsafe = http::findUnsafeHeader(*headers)) {
    const http::Header& h = *unsafe->header;
    return failed(unsafe->inName ? "invalid header key " + platform::goQuote(h.name)
                                 : "invalid header value " + platform::goQuote(h.value),
                  buffered);
  }
  result.head.request.headers = std::move(*headers);
  if (auto refusal = interpretHeaders(result.head)) {
    if (refusal->reply == nullptr) return failed(refusal->reason, buffered);
    HeadParseResult refused;
    refused.status = Status::error;
    refused.error = refusal->reply->error();
    return refused;
  }

  result.status = Status::complete;
  result.consumed = lineEnd + 1 + blockEnd;
  return result;
}

std::optional<http::Error> headCutShort(std::string_view buffered) {
  std::string_view rest = buffered.substr(leadingEmptyLines(buffered));
  if (rest.empty() || rest == "\r") return std::nullopt;
  return malformedRequest(http::headersReadErrorText("request", "EOF", buffered));
}

}  // namespace sigproxy::server
