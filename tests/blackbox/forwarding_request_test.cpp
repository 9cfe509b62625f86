// The request exactly as the upstream receives it, and the path line the proxy logs for it.
// In the expected upstream bytes, {port} stands for the upstream's port.

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

using namespace std::string_literals;

// Sends raw requests through a running proxy and compares what arrives upstream, byte for byte,
// with a written-out expectation. One parameterised test serves three tables, on the target, the
// headers and the body, where a row pairs the caller's bytes with the upstream's bytes and the
// logged path. Two further tests cover requests that must not be relayed; they follow up with an
// ordinary request and show that it is the first thing the upstream received. Log lines are waited
// for before the log is read, since they arrive apart from the reply.
struct ForwardCase {
  const char* name;
  std::string request;   // as the caller sends it
  std::string upstream;  // as the upstream must receive it
  std::string logLine;
};

// Test names show the case's name rather than its bytes.
void PrintTo(const ForwardCase& c, std::ostream* out) {
  *out << c.name;
}

// GoogleTest builds a new fixture object for each row, and the test relies on that: it takes the
// first upstream request and the first log line as the row's own.
class ForwardedRequest : public RelayTest, public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(ForwardedRequest, ReachesTheUpstreamByteForByte) {
  const ForwardCase& c = GetParam();
  RawClient client(port());
  ASSERT_TRUE(client.send(c.request));
  // A reply to HEAD has no body even when it gives a length, so the reader has to be told not to
  // expect one.
  Response response =
      client.readResponse(c.request.starts_with("HEAD ") ? BodyRule::none : BodyRule::byStatus);
  EXPECT_TRUE(response.complete) << visible(response.raw);
  EXPECT_EQ(response.status, 200) << visible(response.raw) << "\n" << proxy->describe();
  ASSERT_TRUE(upstream.waitForRequests(1)) << proxy->describe();
  // The upstream's port is known only at run time, so withPort() puts it in place of {port} before
  // the comparison.
  EXPECT_TRUE(sameBytes(upstream.requests().front(), withPort(c.upstream, upstream.port())));
  // Waiting finds the line anywhere in the log; the check after it also demands that it is the
  // first, so nothing else may be logged ahead of it.
  ASSERT_TRUE(proxy->waitForLogLine(c.logLine)) << proxy->describe();
  EXPECT_EQ(proxy->logLines().front(), c.logLine);
}

// GoogleTest accepts only letters, digits and underscores in such names, so "query dropped"
// becomes "query_dropped". Names within one table must still differ after this, as "a b" and "a-b"
// would collide. The cast is needed because isalnum() is undefined for negative char values.
std::string caseName(const ::testing::TestParamInfo<ForwardCase>& info) {
  std::string name;
  for (char c : std::string(info.param.name))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// The target is cut at the first "?" or "#", whichever comes first: "/f#part?x" becomes "/f". An
// absolute form loses its scheme and host, and gets "/" when no path remains. What is left is
// passed on as written, so "%7e", ".." and "//" are neither decoded nor collapsed. The log shows
// the same path as the upstream gets, which keeps queries out of it.
INSTANTIATE_TEST_SUITE_P(
    Target, ForwardedRequest,
    ::testing::Values(
        ForwardCase{"query dropped", "GET /a/b?x=1 HTTP/1.1\r\nHost: example.test\r\n\r\n",
                    "GET /a/b HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", "path /a/b"},
        ForwardCase{"root", "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n",
                    "GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", "path /"},
        ForwardCase{"path kept undecoded", "GET /A/%7e/../b//c/ HTTP/1.1\r\nHost: h\r\n\r\n",
                    "GET /A/%7e/../b//c/ HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n",
                    "path /A/%7e/../b//c/"},
        ForwardCase{"fragment dropped", "GET /f#part?x HTTP/1.1\r\nHost: h\r\n\r\n",
                    "GET /f HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", "path /f"},
        ForwardCase{"absolute form",
                    "GET http://elsewhere.test:8080/x/y?z=1 HTTP/1.1\r\nHost: h\r\n\r\n",
                    "GET /x/y HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", "path /x/y"},
        ForwardCase{"absolute form without path",
                    "GET http://elsewhere.test HTTP/1.1\r\nHost: h\r\n\r\n",
                    "GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", "path /"},
        ForwardCase{"protocol token kept", "GET /old HTTP/1.0\r\nHost: h\r\n\r\n",
                    "GET /old HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n", "path /old"}),
    caseName);

// User-Agent goes first, then Host with the upstream's own address, then the other headers in the
// caller's order. That is why x-custom, sent before Host, arrives after it. Names are recased by
// word, X-API-KEY to X-Api-Key, and repeated headers are not merged. Blanks around a value go
// while those inside stay. Connection is dropped but Keep-Alive passes. The last row has no Host
// at all and still gets one.
INSTANTIATE_TEST_SUITE_P(
    Headers, ForwardedRequest,
    ::testing::Values(
        ForwardCase{"host replaced user agent first",
                    "GET /u HTTP/1.1\r\nHost: caller.test:81\r\nAccept: */*\r\n"
                    "User-Agent: probe/1.0\r\n\r\n",
                    "GET /u HTTP/1.1\r\nUser-Agent: probe/1.0\r\nHost: 127.0.0.1:{port}\r\n"
                    "Accept: */*\r\n\r\n",
                    "path /u"},
        ForwardCase{"connection removed keep alive kept",
                    "GET /k HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n"
                    "Keep-Alive: timeout=5\r\n\r\n",
                    "GET /k HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nKeep-Alive: timeout=5\r\n\r\n",
                    "path /k"},
        ForwardCase{"names normalised order and duplicates kept",
                    "GET /n HTTP/1.1\r\nx-custom: 1\r\nHost: h\r\nX-API-KEY: k\r\n"
                    "Cookie: a=1\r\nCookie: b=2\r\nx-custom: 2\r\n\r\n",
                    "GET /n HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Custom: 1\r\nX-Api-Key: k\r\n"
                    "Cookie: a=1\r\nCookie: b=2\r\nX-Custom: 2\r\n\r\n",
                    "path /n"},
        ForwardCase{"value blanks trimmed", "GET /t HTTP/1.1\r\nHost: h\r\nX-Pad:   v w  \r\n\r\n",
                    "GET /t HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Pad: v w\r\n\r\n", "path /t"},
        ForwardCase{"no forwarding headers added", "GET /v HTTP/1.1\r\n\r\n",
                    "GET /v HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", "path /v"}),
    caseName);

// A GET gains no length it did not have, while a POST without a body gets Content-Length: 0 and a
// default type. Type and length are written after Host, in that order, whatever the caller's order
// was. The chunked row joins chunks of 4 and 6 bytes into a body of length 10 and loses the chunk
// extension. The binary row needs the s suffix: without it the string would end at the zero byte,
// before the last three of its 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Body, ForwardedRequest,
    ::testing::Values(
        ForwardCase{"get without body", "GET /g HTTP/1.1\r\nHost: h\r\n\r\n",
                    "GET /g HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", "path /g"},
        ForwardCase{
            "get keeps its zero length", "GET /z HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
            "GET /z HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 0\r\n\r\n", "path /z"},
        ForwardCase{"head", "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n",
                    "HEAD /h HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", "path /h"},
        ForwardCase{"post without body", "POST /p HTTP/1.1\r\nHost: h\r\n\r\n",
                    "POST /p HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                    "Content-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n",
                    "path /p"},
        ForwardCase{
            "post with type and body",
            "POST /j HTTP/1.1\r\nContent-Length: 7\r\nHost: h\r\n"
            "Content-Type: application/json\r\n\r\n{\"a\":1}",
            "POST /j HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            "Content-Length: 7\r\n\r\n{\"a\":1}",
            "path /j"},
        ForwardCase{
            "chunked body sent with its length",
            "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
            "4\r\n0123\r\n6;ext=1\r\n456789\r\n0\r\n\r\n",
            "PUT /c HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Content-Type: application/octet-stream\r\nContent-Length: 10\r\n\r\n0123456789",
            "path /c"},
        ForwardCase{"binary body unchanged",
                    "PATCH /b HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n\0\r\n\xff"s,
                    "PATCH /b HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                    "Content-Type: application/octet-stream\r\nContent-Length: 4\r\n\r\n"
                    "\0\r\n\xff"s,
                    "path /b"}),
    caseName);

// Targets that do not begin with "/" are refused before anything is sent upstream.
TEST_F(RelayTest, TargetsWithoutLeadingSlashGetTheErrorReply) {
  // The refused target is logged whole, as "path " and the text between the method and the
  // protocol.
  struct Case {
    std::string request;
    std::string logLine;
  } cases[] = {
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "path *"},
      {"CONNECT backend.test:443 HTTP/1.1\r\nHost: backend.test:443\r\n\r\n",
       "path backend.test:443"},
      {"GET x/y HTTP/1.1\r\nHost: h\r\n\r\n", "path x/y"},
  };
  for (const auto& c : cases) {
    Response response = exchange(port(), c.request);
    ASSERT_TRUE(response.complete) << visible(response.raw);
    EXPECT_FALSE(response.body.empty());
    // The wording of the error is left open: the expected reply is built from the received body,
    // so this checks the status, the headers and that the length fits. The separate check that the
    // body is not empty keeps a blank error from passing.
    EXPECT_TRUE(matchesReply(response.raw,
                             "HTTP/1.1 500 Internal Server Error\r\nDate: {date}\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                 std::to_string(response.body.size()) + "\r\n\r\n" +
                                 response.body));
    ASSERT_TRUE(proxy->waitForLogLine(c.logLine)) << proxy->describe();
  }
  // A normal request afterwards is the first thing the upstream ever sees.
  EXPECT_EQ(exchange(port(), "GET /after HTTP/1.1\r\nHost: h\r\n\r\n").status, 200);
  ASSERT_TRUE(upstream.waitForRequests(1));
  // Compares the whole list rather than its first entry, so a refused request that had been
  // relayed would show up as an extra one.
  EXPECT_EQ(upstream.requests(),
            std::vector<std::string>{withPort(
                "GET /after HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", upstream.port())});
  EXPECT_EQ(proxy->logLines().front(), "path *");
}

// A control byte in the target is the server's 400, before the handler: nothing is logged or
// relayed, and the connection closes. (The smuggling table holds one case per class of byte.)
TEST_F(RelayTest, ATargetWithAControlByteGetsTheServers400) {
  // The escape ends before the second x, which is not a hex digit, so the target holds the byte
  // 0x01 followed by a plain "x".
  const std::string request = "GET /admin\x01x HTTP/1.1\r\nHost: h\r\n\r\n";
  // The server quotes the bytes with escapes but counts them raw. The request line is 21 bytes,
  // "Host: h" is 7 and the three CRLFs are 6, which gives the 34 in the message.
  const std::string text =
      "error when reading request headers: invalid control byte in the request target "
      "\"/admin\\x01x\". Buffer size=34, contents: \"GET /admin\\x01x HTTP/1.1\\r\\nHost: "
      "h\\r\\n\\r\\n\"";
  Response response = exchange(port(), request);
  EXPECT_TRUE(matchesReply(response.raw,
                           "HTTP/1.1 400 Bad Request\r\nDate: {date}\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "Content-Length: " +
                               std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" +
                               text))
      << visible(response.raw);
  // Sent on a connection of its own, as the refused one is closed. It shows that the refusal ends
  // that connection and not the service.
  EXPECT_EQ(exchange(port(), "GET /after HTTP/1.1\r\nHost: h\r\n\r\n").status, 200);
  ASSERT_TRUE(upstream.waitForRequests(1));
  EXPECT_EQ(upstream.requests(),
            std::vector<std::string>{withPort(
                "GET /after HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", upstream.port())});
  // Once this line has arrived, anything logged for the earlier request would stand before it, so
  // finding it first proves that the refused target was not logged.
  ASSERT_TRUE(proxy->waitForLogLine("path /after")) << proxy->describe();
  EXPECT_EQ(proxy->logLines().front(), "path /after");
}

}  // namespace
}  // namespace sigproxy::blackbox
