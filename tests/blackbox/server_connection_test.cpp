// The life of a client connection: when it is kept or closed, pipelined requests and their
// flushes, methods the server does not serve, and clients that stop sending part-way.

#include <cctype>
#include <string>
#include <vector>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

std::string relayed(std::string_view body, std::string_view connectionLine = "") {
  return "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n{signature}" + std::string(connectionLine) + "\r\n" +
         std::string(body);
}

std::string badRequestAndClose(const std::string& text) {
  return "HTTP/1.1 400 Bad Request\r\nDate: {date}\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

// The path lines of the log, in order; the hash and body lines each relayed reply adds are
// checked elsewhere.
std::vector<std::string> pathLines(const ProxyProcess& proxy) {
  std::vector<std::string> paths;
  for (const std::string& line : proxy.logLines())
    if (line.starts_with("path ")) paths.push_back(line);
  return paths;
}

std::string caseName(const char* text) {
  std::string name;
  for (char c : std::string(text)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// ---------------------------------------------------------------------------------------------
// Keeping or closing the connection after a reply

struct KeepAliveCase {
  const char* name;
  std::string request;
  std::string forwardedLine;   // the request line the upstream receives
  std::string connectionLine;  // the Connection line of the reply, if any
  bool closes;
};

void PrintTo(const KeepAliveCase& c, std::ostream* out) {
  *out << c.name;
}

class KeepAlive : public RelayTest, public ::testing::WithParamInterface<KeepAliveCase> {};

TEST_P(KeepAlive, ReplyAndConnectionFollowTheRequest) {
  const KeepAliveCase& c = GetParam();
  RawClient client(port());
  ASSERT_TRUE(client.send(c.request));
  EXPECT_TRUE(matchesReply(client.readResponse().raw, relayed("upstream", c.connectionLine)))
      << proxy->describe();
  ASSERT_TRUE(upstream.waitForRequests(1));
  EXPECT_TRUE(upstream.requests().front().starts_with(c.forwardedLine))
      << visible(upstream.requests().front());

  if (c.closes) {
    EXPECT_TRUE(client.isClosedByPeer()) << "the connection stayed open";
    return;
  }
  // A kept connection serves the next request.
  ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(matchesReply(client.readResponse().raw, relayed("upstream"))) << proxy->describe();
  EXPECT_EQ(upstream.connectionCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, KeepAlive,
    ::testing::Values(
        KeepAliveCase{"http 1 0 without connection", "GET /k HTTP/1.0\r\nHost: h\r\n\r\n",
                      "GET /k HTTP/1.0\r\n", "Connection: close\r\n", true},
        KeepAliveCase{"http 1 0 asking for keep alive",
                      "GET /k HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n",
                      "GET /k HTTP/1.0\r\n", "Connection: keep-alive\r\n", false},
        KeepAliveCase{"http 1 0 keep alive in a list in any case",
                      "GET /k HTTP/1.0\r\nHost: h\r\nConnection: Upgrade, Keep-Alive\r\n\r\n",
                      "GET /k HTTP/1.0\r\n", "Connection: keep-alive\r\n", false},
        KeepAliveCase{"http 1 0 asking to close",
                      "GET /k HTTP/1.0\r\nHost: h\r\nConnection: close\r\n\r\n",
                      "GET /k HTTP/1.0\r\n", "Connection: close\r\n", true},
        KeepAliveCase{"request line without protocol", "GET /k\r\nHost: h\r\n\r\n",
                      "GET /k HTTP/1.0\r\n", "Connection: close\r\n", true},
        KeepAliveCase{"another minor version is not http 1 1", "GET /k HTTP/1.2\r\nHost: h\r\n\r\n",
                      "GET /k HTTP/1.2\r\n", "Connection: close\r\n", true},
        KeepAliveCase{"http 1 1 without connection", "GET /k HTTP/1.1\r\nHost: h\r\n\r\n",
                      "GET /k HTTP/1.1\r\n", "", false},
        KeepAliveCase{"http 1 1 asking to close",
                      "GET /k HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                      "GET /k HTTP/1.1\r\n", "Connection: close\r\n", true},
        KeepAliveCase{"http 1 1 close only when spelled exactly",
                      "GET /k HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n",
                      "GET /k HTTP/1.1\r\n", "", false}),
    [](const auto& info) { return caseName(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Pipelining

// Answers each request with its own path, holding /3 back for a moment so that replies flushed
// one by one would reach the client in more than one piece.
void answerWithPathHoldingBackThird(ScriptedUpstream& upstream) {
  upstream.answerWith([](UpstreamConn& conn) {
    const std::string& request = conn.request();
    std::size_t start = request.find(' ') + 1;
    std::string path = request.substr(start, request.find(' ', start) - start);
    if (path == "/3") conn.stall(Duration(300));
    conn.write(okAnswer(path).bytes);
  });
}

const std::string kThreeRequests =
    "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"
    "POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"
    "GET /3 HTTP/1.1\r\nHost: h\r\n\r\n";

TEST_F(RelayTest, PipelinedRequestsAreAnsweredInOrder) {
  answerWithPathHoldingBackThird(upstream);
  RawClient client(port());
  ASSERT_TRUE(client.send(kThreeRequests));
  for (std::string path : {"/1", "/2", "/3"}) {
    EXPECT_TRUE(matchesReply(client.readResponse().raw, relayed(path))) << proxy->describe();
  }
  ASSERT_TRUE(proxy->waitForLogLine("path /3")) << proxy->describe();
  EXPECT_EQ(pathLines(*proxy), (std::vector<std::string>{"path /1", "path /2", "path /3"}));
  EXPECT_FALSE(client.isClosedByPeer(Duration(100)));
}

// Nothing is flushed while a further request is already buffered, so the three replies leave
// in one write and arrive together, after the slowest.
TEST_F(RelayTest, PipelinedRepliesShareOneFlush) {
  answerWithPathHoldingBackThird(upstream);
  RawClient client(port());
  ASSERT_TRUE(client.send(kThreeRequests));
  std::string firstArrival = client.readSome(kIoTimeout);
  EXPECT_NE(firstArrival.find("\r\n\r\n/3"), std::string::npos)
      << "the first bytes to arrive were only: " << visible(firstArrival);
}

// ---------------------------------------------------------------------------------------------
// Methods outside the nine

const std::string kInvalidMethod =
    "HTTP/1.1 400 Bad Request\r\nDate: {date}\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 19\r\n\r\nInvalid http method";

TEST_F(RelayTest, InvalidMethodIsAnsweredAndTheConnectionServesTheNextRequest) {
  const std::string invalid[] = {
      "get /x HTTP/1.1\r\nHost: h\r\n\r\n",
      "FOO /x HTTP/1.1\r\nHost: h\r\n\r\n",
      // Its body is read and dropped, so the next request starts where it should.
      "PROPFIND /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
  };
  RawClient client(port());
  for (const std::string& request : invalid) {
    SCOPED_TRACE(visible(request));
    ASSERT_TRUE(client.send(request));
    EXPECT_TRUE(matchesReply(client.readResponse().raw, kInvalidMethod)) << proxy->describe();
  }
  ASSERT_TRUE(client.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(matchesReply(client.readResponse().raw, relayed("upstream"))) << proxy->describe();

  ASSERT_TRUE(upstream.waitForRequests(1));
  EXPECT_EQ(upstream.requests(),
            (std::vector<std::string>{
                withPort("GET /ok HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", upstream.port())}));
  // Nothing at all is logged for the refused ones: the first line is the served request's.
  ASSERT_TRUE(proxy->waitForLogLine("path /ok")) << proxy->describe();
  EXPECT_EQ(proxy->logLines().front(), "path /ok");
  EXPECT_EQ(pathLines(*proxy), (std::vector<std::string>{"path /ok"}));
}

// ---------------------------------------------------------------------------------------------
// Clients that stop sending

// Every reply received until the proxy closes, then whatever bytes follow them, and
// "<still open>" when it does not close.
std::vector<std::string> repliesUntilClose(RawClient& client) {
  std::vector<std::string> replies;
  for (;;) {
    Response response = client.readResponse();
    if (!response.raw.empty()) replies.push_back(response.raw);
    if (!response.complete) break;
  }
  if (!client.isClosedByPeer()) replies.push_back("<still open>");
  return replies;
}

struct HalfCloseCase {
  const char* name;
  std::string answered;              // a request sent and answered before anything else, if any
  std::string sent;                  // sent just before the client ends its sending side
  std::vector<std::string> replies;  // expected after that, in order
};

void PrintTo(const HalfCloseCase& c, std::ostream* out) {
  *out << c.name;
}

class ClientStopsSending : public RelayTest, public ::testing::WithParamInterface<HalfCloseCase> {};

TEST_P(ClientStopsSending, GetsExactlyTheRepliesOwedAndIsClosed) {
  const HalfCloseCase& c = GetParam();
  // The upstream takes a moment, so a close that follows a request is seen before the answer.
  upstream.answerWith([](UpstreamConn& conn) {
    conn.stall(Duration(300));
    conn.write(okAnswer("upstream").bytes);
  });
  RawClient client(port());
  if (!c.answered.empty()) {
    ASSERT_TRUE(client.send(c.answered));
    Response first = client.readResponse();
    ASSERT_TRUE(first.complete) << proxy->describe();
    EXPECT_TRUE(matchesReply(first.raw, relayed("upstream")));
  }
  ASSERT_TRUE(client.send(c.sent));
  client.endSending();
  std::vector<std::string> replies = repliesUntilClose(client);
  ASSERT_EQ(replies.size(), c.replies.size()) << ::testing::PrintToString(replies);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_TRUE(matchesReply(replies[i], c.replies[i])) << proxy->describe();
  }
  EXPECT_TRUE(proxy->isRunning());
}

const std::string kServed = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientStopsSending,
    ::testing::Values(
        HalfCloseCase{"before any request", "", "", {}},
        HalfCloseCase{"between requests", kServed, "", {}},
        // A client that closes while its request is served is taken to have gone: the request
        // is given up rather than holding an upstream connection for nobody.
        HalfCloseCase{"right after a whole request", "", kServed, {}},
        HalfCloseCase{
            "inside the first head",
            "",
            "GET /x HTTP/1.1\r\nHost: h",
            {badRequestAndClose("error when reading request headers: EOF. Buffer size=24, "
                                "contents: \"GET /x HTTP/1.1\\r\\nHost: h\"")}},
        HalfCloseCase{
            "inside a later head",
            kServed,
            "GET /b HTT",
            {badRequestAndClose("error when reading request headers: EOF. Buffer size=10, "
                                "contents: \"GET /b HTT\"")}},
        HalfCloseCase{"inside a content length body",
                      "",
                      "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc",
                      {badRequestAndClose("unexpected EOF")}},
        HalfCloseCase{"chunk data without its line end",
                      "",
                      "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabcX\r\n0\r\n\r\n",
                      {badRequestAndClose("cannot find crlf at the end of chunk")}}),
    [](const auto& info) { return caseName(info.param.name); });

}  // namespace
}  // namespace sigproxy::blackbox
