/*
 * Turns a reply into the bytes of an HTTP/1.1 status line and header block. appendReplyHead first
 * settles the length, then runs writeHead over a counter and again over the string, so both passes
 * must see the same reply, framing and date. Copying the body is left to the caller, which can ask
 * replySendsBody whether there is one to send.
 */
#include "server/reply_writer.hpp"

#include <charconv>

#include "http/reason_phrase.hpp"

namespace sigproxy::server {

namespace {

constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

bool statusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The head is written twice: once into a counter, to reserve its room (and that of a body that
// follows it in the same buffer) with one allocation at most, then into the buffer.
struct SizeCounter {
  std::size_t size = 0;
  void append(std::string_view text) { size += text.size(); }
  void push_back(char) { ++size; }
};

// Values are written as set, except that a line break inside one would end the header early.
void appendValue(SizeCounter& out, std::string_view value) {
  out.append(value);
}
// Each line break character becomes exactly one space, so the text keeps the length SizeCounter
// added up: CR LF between two letters still makes four characters.
void appendValue(std::string& out, std::string_view value) {
  std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

template <typename Out>
void appendLine(Out& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  appendValue(out, value);
  out.append("\r\n");
}

template <typename Out>
void appendNumber(Out& out, std::int64_t value) {
  // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
  // of room and ec needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// The status line and header block of a reply whose length is settled.
template <typename Out>
void writeHead(Out& out, const http::Reply& reply, const ReplyFraming& framing,
               std::string_view date) {
  int status = reply.status == 0 ? 200 : reply.status;
  out.append("HTTP/1.1 ");
  appendNumber(out, status);
  out.push_back(' ');
  appendValue(out,
              reply.reason.empty() ? http::reasonPhrase(status) : std::string_view(reply.reason));
  out.append("\r\n");

  if (reply.server) appendLine(out, "Server", *reply.server);
  if (!date.empty()) appendLine(out, "Date", date);
  // An unset type falls back to the default only when the length may be above zero: a reply of 0
  // bytes gets no Content-Type line, one of 12 bytes or a chunked one does.
  bool lengthNotZero = reply.lengthKind == http::LengthKind::chunked ||
                       reply.lengthKind == http::LengthKind::untilClose ||
                       (reply.lengthKind == http::LengthKind::bytes && reply.contentLength != 0);
  if (reply.contentType || lengthNotZero)
    appendLine(out, "Content-Type",
               reply.contentType ? std::string_view(*reply.contentType) : kDefaultContentType);
  if (reply.contentEncoding) appendLine(out, "Content-Encoding", *reply.contentEncoding);
  bool knownLength = reply.lengthKind == http::LengthKind::bytes;
  if (knownLength) {
    out.append("Content-Length: ");
    appendNumber(out, reply.contentLength);
    out.append("\r\n");
  }
  for (const auto& header : reply.headers) {
    if (header.name == "Date") continue;
    // A message must not carry both Content-Length and Transfer-Encoding, and the length is
    // already written.
    if (knownLength && header.name == "Transfer-Encoding") continue;
    appendLine(out, header.name, header.value);
  }
  for (const auto& cookie : reply.setCookies) appendLine(out, "Set-Cookie", cookie);
  // Closing wins when both flags are set. With neither, no line is added here, and HTTP/1.1 keeps
  // the connection open by default.
  if (framing.closeConnection) {
    out.append("Connection: close\r\n");
  } else if (framing.echoKeepAlive) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

}  // namespace

bool replySendsBody(const http::Reply& reply, bool requestIsHead) {
  int status = reply.status == 0 ? 200 : reply.status;
  return !requestIsHead && !statusHasNoBody(status);
}

void appendReplyHead(std::string& out, http::Reply& reply, const ReplyFraming& framing,
                     std::string_view date) {
  int status = reply.status == 0 ? 200 : reply.status;
  bool sendsBody = replySendsBody(reply, framing.requestIsHead);
  // A HEAD reply with an empty body keeps the length it came with: one set to 500 bytes still
  // announces 500, where counting the body would announce 0. A 1xx, 204 or 304 reply is left as it
  // is too.
  if (!statusHasNoBody(status) && (sendsBody || !reply.body.empty()))
    reply.setLength(static_cast<std::int64_t>(reply.body.size()));

  SizeCounter head;
  writeHead(head, reply, framing, date);
  // The limit is inclusive: a body of 16384 bytes gets room behind the head, one of 16385 adds
  // nothing to the reservation.
  const bool bodyFollows = sendsBody && reply.body.size() <= kInlineBodyLimit;
  out.reserve(out.size() + head.size + (bodyFollows ? reply.body.size() : 0));
  writeHead(out, reply, framing, date);
}

// The text must not point into the reply, which is cleared before the text is copied.
void makeErrorReply(http::Reply& reply, int status, std::string_view text) {
  reply.clear();
  reply.status = status;
  reply.contentType = std::string(kDefaultContentType);
  reply.body.assign(text);
}

}  // namespace sigproxy::server
