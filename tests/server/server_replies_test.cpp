/*
 * Checks the status and text that reading failures map to, and the over-limit reply byte for byte.
 */
#include "server/server_replies.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sigproxy::server {
namespace {

TEST(ServerError, MapsEveryFailure) {
  // The two malformed requests differ only in their text: the one that reports an i/o timeout
  // becomes 408 with a fixed text, while "unexpected EOF" gives 400 and is itself the text.
  const struct {
    http::Error error;
    int status;
    const char* body;
  } cases[] = {
      {kHeadTooLarge.error(), 431, "Request Header Fields Too Large"},
      {readFailed(/*timedOut=*/true), 408, "Request Timeout"},
      {readFailed(/*timedOut=*/false), 502, "Bad Gateway"},
      {kBodyTooLarge.error(), 413, "Request Entity Too Large"},
      {malformedRequest("read tcp4: i/o timeout"), 408, "Request Timeout"},
      {malformedRequest("unexpected EOF"), 400, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.status, c.status) << c.body;
    EXPECT_EQ(c.error.text, c.body);
  }
}

// Content-Length 73 counts the bytes of the last sentence, so a change to that sentence must
// change the number too.
TEST(ServerReplies, OverLimitReplyHasItsOwnOrderAndLength) {
  EXPECT_EQ(overLimitReply("Sun, 06 Nov 1994 08:49:37 GMT"),
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: text/plain\r\nContent-Length: 73\r\n\r\n"
            "The connection cannot be served because Server.Concurrency limit exceeded");
}

}  // namespace
}  // namespace sigproxy::server
