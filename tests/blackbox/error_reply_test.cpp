// The error reply when the upstream cannot be reached.

#include <string>
#include <vector>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

TEST(ErrorReply, RefusedUpstreamGivesThePlainTextConnectFailure) {
  const int deadPort = unusedLoopbackPort();
  ASSERT_GT(deadPort, 0);
  auto proxy = ProxyProcess::forUpstream(deadPort);
  ASSERT_TRUE(proxy->ready()) << proxy->describe();

  const std::string text =
      "dial tcp4 127.0.0.1:" + std::to_string(deadPort) + ": connect: connection refused";
  const std::string expected =
      "HTTP/1.1 500 Internal Server Error\r\nDate: {date}\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
      std::to_string(text.size()) + "\r\n\r\n" + text;

  RawClient client(proxy->port());
  // A request with a body, and one whose query must not reach the log: both fail alike, and the
  // connection stays open between them.
  ASSERT_TRUE(client.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_TRUE(matchesReply(client.readResponse().raw, expected)) << proxy->describe();
  ASSERT_TRUE(client.send("GET /y?q=1 HTTP/1.1\r\nHost: h\r\nOrigin: http://site.test\r\n\r\n"));
  EXPECT_TRUE(matchesReply(client.readResponse().raw, expected)) << proxy->describe();

  // The second path line marks the end of everything the first request logged.
  ASSERT_TRUE(proxy->waitForLogLine("path /y")) << proxy->describe();
  EXPECT_EQ(proxy->logLines(), (std::vector<std::string>{"path /x", "path /y"}));
  EXPECT_EQ(proxy->stderrText(), "");
}

}  // namespace
}  // namespace sigproxy::blackbox
