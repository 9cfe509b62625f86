/*
 * Pins down reply heads byte for byte: each case builds an http::Reply, has appendReplyHead write
 * it into an empty string with a fixed date, and compares the whole string, so a moved, missing or
 * respelled line fails. The same relayed reply is later overwritten by makeErrorReply to show that
 * none of its headers, cookies or reason survive. Whether the body follows the head is a separate
 * decision, asked of replySendsBody with the status and the HEAD flag.
 */
#include "server/reply_writer.hpp"

#include <gtest/gtest.h>

namespace sigproxy::server {
namespace {

// Passing the date in keeps the expected strings constant; with the current time they could not be
// compared whole.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string head(http::Reply reply, ReplyFraming framing = {}) {
  std::string out;
  appendReplyHead(out, reply, framing, kDate);
  return out;
}

struct ReplyCase {
  const char* name;
  http::Reply reply;
  ReplyFraming framing;
  std::string expected;
};

// The upstream's own Date must vanish in favour of the one passed in, and the CR and LF inside
// X-Second must each become a space, giving "two  Injected: yes" on one line rather than a second
// header.
http::Reply relayed() {
  http::Reply reply;
  reply.status = 200;
  reply.reason = "Fine";
  reply.server = "upstream/1";
  reply.contentEncoding = "gzip";
  reply.body = "abc";
  reply.add("x-request-id", "7");
  reply.add("Date", "Mon, 01 Jan 2001 00:00:00 GMT");
  reply.add("X-Second", "two\r\nInjected: yes");
  reply.setCookies = {"a=1", "b=2"};
  return reply;
}

TEST(ReplyWriter, WritesTheLinesInTheirOrder) {
  http::Reply noContent;
  noContent.status = 204;
  noContent.add("Vary", "Origin");

  http::Reply notModified;
  notModified.status = 304;
  // The body stays empty here, so the 1234 in the expected head can come only from this stored
  // length, not from the body's size.
  notModified.setLength(1234);

  http::Reply headChunked;
  headChunked.status = 200;
  headChunked.lengthKind = http::LengthKind::chunked;
  // The chunked header is kept for the HEAD reply but dropped for chunkedRead below, whose ten
  // decoded bytes go out with Content-Length: 10.
  headChunked.add("Transfer-Encoding", "chunked");

  http::Reply chunkedRead;
  chunkedRead.lengthKind = http::LengthKind::chunked;
  chunkedRead.add("Transfer-Encoding", "chunked");
  chunkedRead.body = "0123456789";

  http::Reply emptyOk;

  http::Reply unknown;
  unknown.status = 425;

  const ReplyCase cases[] = {
      {"relayed reply",
       relayed(),
       {},
       "HTTP/1.1 200 Fine\r\nServer: upstream/1\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n"
       "X-Request-Id: 7\r\nX-Second: two  Injected: yes\r\nSet-Cookie: a=1\r\nSet-Cookie: "
       "b=2\r\n\r\n"},
      {"204 has neither type nor length",
       noContent,
       {},
       "HTTP/1.1 204 No Content\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nVary: Origin\r\n\r\n"},
      {"304 keeps the upstream's length",
       notModified,
       {},
       "HTTP/1.1 304 Not Modified\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 1234\r\n\r\n"},
      {"HEAD of a chunked answer keeps Transfer-Encoding",
       headChunked,
       {.requestIsHead = true},
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"a decoded chunked body goes out with its length",
       chunkedRead,
       {},
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n\r\n"},
      {"an empty 200 has a zero length and no type",
       emptyOk,
       {.closeConnection = true},
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"unknown code, keep-alive echoed",
       unknown,
       {.echoKeepAlive = true},
       "HTTP/1.1 425 Unknown Status Code\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(head(c.reply, c.framing), c.expected) << c.name;
}

TEST(ReplyWriter, ErrorReplyCarriesOnlyTheText) {
  http::Reply reply = relayed();
  // The text is 53 bytes long, which is the Content-Length expected below.
  makeErrorReply(reply, 500, "dial tcp4 127.0.0.1:5000: connect: connection refused");
  EXPECT_EQ(head(reply),
            "HTTP/1.1 500 Internal Server Error\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 53\r\n\r\n");
  EXPECT_EQ(reply.body, "dial tcp4 127.0.0.1:5000: connect: connection refused");
}

TEST(ReplyWriter, BodyIsSentExceptForHeadAndBodilessStatuses) {
  http::Reply reply;
  EXPECT_TRUE(replySendsBody(reply, false));
  EXPECT_FALSE(replySendsBody(reply, true));
  // 100 and 199 are the two ends of the 1xx range; 204 and 304 are the single codes outside it.
  for (int status : {100, 101, 199, 204, 304}) {
    reply.status = status;
    EXPECT_FALSE(replySendsBody(reply, false)) << status;
  }
}

}  // namespace
}  // namespace sigproxy::server
