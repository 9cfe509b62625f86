/*
 * Turns a received request into the head and body that an upstream exchange sends. The source of
 * the body is settled first, since the content type and length depend on it: either the re-encoded
 * form, owned by the result, or the request's own body, which is only pointed to. The head is then
 * measured and written in two passes over the same fields, and these passes must stay in step.
 */
#include "proxy/outgoing_request.hpp"

#include <array>
#include <charconv>
#include <optional>

#include "http/multipart.hpp"
#include "proxy/upstream_failure_text.hpp"

namespace sigproxy::proxy {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kSeparator = ": ";

// Headers the head is built from, or that would describe the body or the caller's connection
// wrongly once relayed; every other header passes in order.
bool isRewritten(std::string_view name) {
  // Names are compared byte for byte, so they must arrive in exactly this spelling to be held
  // back.
  static constexpr std::array<std::string_view, 7> kNames = {
      "Host",    "User-Agent", "Content-Type", "Content-Length", "Transfer-Encoding",
      "Trailer", "Connection"};
  for (std::string_view n : kNames)
    if (n == name) return true;
  return false;
}

// The server read the body by its Transfer-Encoding (anything but identity is chunked).
bool framedByTransferEncoding(const http::Request& request) {
  for (const auto& h : request.headers)
    if (h.name == "Transfer-Encoding" && h.value != "identity") return true;
  return false;
}

struct Decimal {
  // The longest 64-bit value, the minimum with its sign, takes 20 characters, so to_chars cannot
  // run out of room.
  std::array<char, 24> digits;
  std::size_t size = 0;

  explicit Decimal(std::int64_t value) {
    size = static_cast<std::size_t>(
        std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr - digits.data());
  }
  std::string_view view() const { return {digits.data(), size}; }
};

std::size_t fieldSize(std::string_view name, std::string_view value) {
  return name.size() + kSeparator.size() + value.size() + kCrlf.size();
}

void appendField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(kSeparator).append(value).append(kCrlf);
}

}  // namespace

std::expected<OutgoingRequest, http::Error> buildOutgoingRequest(const http::Request& request,
                                                                 std::string_view path,
                                                                 std::int64_t upstreamPort,
                                                                 std::string room) {
  OutgoingRequest out;
  out.method = request.method;

  // Declared out here because contentType views it until the head is written.
  std::string formContentType;
  if (request.form) {
    auto encoded = http::encodeMultipartForm(*request.form);
    if (!encoded)
      return std::unexpected(
          http::Error{std::string(upstream_text::kFormNotEncodedPrefix) + encoded.error()});
    out.encodedForm = std::move(*encoded);
    out.usesEncodedForm = true;
    formContentType = http::multipartContentType(request.form->boundary);
  } else {
    out.requestBody = &request.body;
  }

  const bool bodilessMethod = request.method == "GET" || request.method == "HEAD";
  // Views out.encodedForm or the request's body, so it can be taken only after the branch above
  // has chosen one.
  const std::string_view body = out.body();

  const std::string* userAgent = request.lastHeader("User-Agent");

  std::optional<std::string_view> contentType;
  if (request.form) {
    contentType = formContentType;
  } else if (const std::string* own = request.lastHeader("Content-Type")) {
    contentType = *own;
  } else if (!bodilessMethod) {
    contentType = "application/octet-stream";
  }

  const Decimal bodySize(static_cast<std::int64_t>(body.size()));
  std::optional<std::string_view> contentLength;
  // An empty POST gets "Content-Length: 0", and a body of 5 bytes gets 5 however it was framed on
  // arrival, as Transfer-Encoding is not passed on. An empty GET or HEAD sends no length unless
  // the request had its own.
  if (!body.empty() || !bodilessMethod) {
    contentLength = bodySize.view();
  } else if (const std::string* own = request.lastHeader("Content-Length");
             own != nullptr && !framedByTransferEncoding(request)) {
    // Only a length that framed the body as read is sent; after a chunked body the request's
    // own value framed nothing, and the upstream would take the next request for its body.
    contentLength = *own;
  }

  // requestPath gives an empty path, for instance, when the target holds a control byte; the
  // handler signs "/" for it too, so both places must agree.
  const std::string_view target = path.empty() ? std::string_view("/") : path;
  const std::string_view protocol =
      request.protocol.empty() ? std::string_view("HTTP/1.0") : std::string_view(request.protocol);
  const Decimal port(upstreamPort);
  constexpr std::string_view kHostPrefix = upstream_text::kUpstreamHostPrefix;

  // Size the head exactly so it is built with a single allocation at most.
  std::size_t size = request.method.size() + 1 + target.size() + 1 + protocol.size() + kCrlf.size();
  if (userAgent) size += fieldSize("User-Agent", *userAgent);
  size += fieldSize("Host", kHostPrefix) + port.size;
  if (contentType) size += fieldSize("Content-Type", *contentType);
  if (contentLength) size += fieldSize("Content-Length", *contentLength);
  for (const auto& h : request.headers)
    if (!isRewritten(h.name)) size += fieldSize(h.name, h.value);
  size += kCrlf.size();

  std::string& head = out.head;
  head = std::move(room);
  // Clearing keeps the capacity, so a room that already held a head this long makes the reserve do
  // nothing.
  head.clear();
  head.reserve(size);
  head.append(request.method).append(" ").append(target).append(" ").append(protocol).append(kCrlf);
  if (userAgent) appendField(head, "User-Agent", *userAgent);
  head.append("Host").append(kSeparator).append(kHostPrefix).append(port.view()).append(kCrlf);
  if (contentType) appendField(head, "Content-Type", *contentType);
  if (contentLength) appendField(head, "Content-Length", *contentLength);
  for (const auto& h : request.headers)
    if (!isRewritten(h.name)) appendField(head, h.name, h.value);
  head.append(kCrlf);
  return out;
}

}  // namespace sigproxy::proxy
