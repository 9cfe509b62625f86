// Connections on both sides of the proxy: reuse, closes asked for by the upstream, and callers
// that go away in the middle of a reply.

#include <string>
#include <vector>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

// One request serves every test here. It has no body and no Connection header, so HTTP/1.1 keeps
// the connection open and the same bytes can be sent again on the same socket.
const std::string kGet = "GET /c HTTP/1.1\r\nHost: h\r\n\r\n";

TEST_F(RelayTest, KeepAliveServesRequestsInTurnOverOneUpstreamConnection) {
  upstream.answerWithSequence({okAnswer("one"), okAnswer("two"), okAnswer("three")});
  RawClient client(port());
  // Each reply is read to its end before the next request goes out, so the requests take turns and
  // are not pipelined.
  for (std::string body : {"one", "two", "three"}) {
    ASSERT_TRUE(client.send(kGet));
    Response response = client.readResponse();
    EXPECT_TRUE(matchesReply(response.raw,
                             "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain\r\n"
                             "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n{signature}\r\n" + body));
  }
  EXPECT_EQ(upstream.requests().size(), 3u);
  // Three requests over one connection show that the proxy put its upstream connection back to use
  // after each reply.
  EXPECT_EQ(upstream.connectionCount(), 1u);
  EXPECT_FALSE(client.isClosedByPeer(Duration(100)));
}

TEST_F(RelayTest, UpstreamCloseRequestClosesOnlyTheUpstreamConnection) {
  // The first answer asks for a close but also gives its length, so the proxy knows where the body
  // ends without waiting for one. The Connection line concerns that one hop, and the reply
  // expected below does not have it.
  upstream.answerWithSequence(
      {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
        "Content-Length: 5\r\n\r\nfirst"},
       okAnswer("second")});
  RawClient client(port());
  ASSERT_TRUE(client.send(kGet));
  EXPECT_TRUE(matchesReply(client.readResponse().raw,
                           "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain\r\n"
                           "Content-Length: 5\r\n{signature}\r\nfirst"));
  // The upstream kept its end open, so only the proxy can have closed it.
  EXPECT_TRUE(upstream.waitForConnectionClosedByPeer(0));

  // The same client socket is used again, which works only if the upstream's wish to close was not
  // passed on to the caller.
  ASSERT_TRUE(client.send(kGet));
  Response second = client.readResponse();
  EXPECT_EQ(second.status, 200) << visible(second.raw);
  EXPECT_EQ(second.body, "second");
  EXPECT_EQ(upstream.connectionCount(), 2u);
  // The first connection must have received exactly one request. Had the second been tried there
  // before moving to a new connection, its bytes would show up here.
  EXPECT_EQ(upstream.receivedPerConnection().at(0),
            withPort("GET /c HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", upstream.port()));
}

TEST_F(RelayTest, CallerLeavingMidReplyDoesNotDisturbOthers) {
  // At 8 MiB the body is far larger than what one read takes, so both callers leave with most of
  // the reply unread.
  const std::string large(8 * 1024 * 1024, 'x');
  upstream.answerWithSequence({okAnswer(large), okAnswer(large), okAnswer("after")});
  {
    RawClient leaving(port());
    ASSERT_TRUE(leaving.send(kGet));
    EXPECT_FALSE(leaving.readSome(kIoTimeout).empty());
    // The two blocks differ only in how the caller goes: reset() here, close() in the next.
    leaving.reset();
  }
  {
    RawClient leaving(port());
    ASSERT_TRUE(leaving.send(kGet));
    EXPECT_FALSE(leaving.readSome(kIoTimeout).empty());
    leaving.close();
  }
  RawClient next(port());
  ASSERT_TRUE(next.send(kGet));
  Response response = next.readResponse();
  EXPECT_EQ(response.status, 200) << visible(response.raw) << proxy->describe();
  EXPECT_EQ(response.body, "after");
  EXPECT_TRUE(proxy->isRunning());
}

}  // namespace
}  // namespace sigproxy::blackbox
