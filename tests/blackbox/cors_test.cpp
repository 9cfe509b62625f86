// The CORS layer seen from outside: preflights answered by the proxy itself, everything else
// relayed with no CORS header of the proxy's own.

#include <gtest/gtest.h>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

// Runs one parameterised test over a table of requests, each paired with the exact reply the
// caller must read. RelayTest supplies the proxy and the upstream; the test talks to the proxy
// over a raw connection and then takes one of two branches. A relayed request must turn up at the
// upstream and in the log. A preflight is shown to be absent from both by sending one more request
// on the same connection and finding that one first in each.
struct CorsCase {
  const char* name;
  std::string request;
  std::string expectedReply;  // with kDate and kSignature placeholders
  // Selects the branch after the reply check. The true branch waits for the log line "path /p", so
  // a case that is relayed must use the target /p.
  bool reachesUpstream;
};

// What every relayed case gets back: the upstream's answer plus the signature, nothing else.
const std::string kRelayed =
    "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n"
    "{signature}\r\nupstream";

// The argument is either empty or one whole header line with its own CRLF, because the blank line
// that ends the head is appended straight after it.
std::string preflightReply(std::string_view allowHeadersLine) {
  return "HTTP/1.1 204 No Content\r\nDate: {date}\r\n"
         "Vary: Access-Control-Request-Method, Access-Control-Request-Headers, Origin\r\n"
         "Access-Control-Allow-Origin: *\r\n"
         "Access-Control-Allow-Methods: GET,POST,HEAD,PUT,DELETE,PATCH\r\n" +
         std::string(allowHeadersLine) + "\r\n";
}

class Cors : public RelayTest, public ::testing::WithParamInterface<CorsCase> {};

TEST_P(Cors, AnswersPreflightsAndRelaysTheRest) {
  const CorsCase& c = GetParam();
  RawClient client(port());
  ASSERT_TRUE(client.send(c.request));
  Response reply = client.readResponse();
  ASSERT_TRUE(reply.complete) << visible(reply.raw);
  EXPECT_TRUE(matchesReply(reply.raw, c.expectedReply));

  if (c.reachesUpstream) {
    EXPECT_TRUE(upstream.waitForRequests(1));
    EXPECT_TRUE(proxy->waitForLogLine("path /p"));
  } else {
    // A preflight is neither logged nor forwarded: a request after it is the first the
    // upstream sees and the first path line of the log.
    ASSERT_TRUE(client.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(client.readResponse().complete);
    // Fatal on failure, because requests()[0] is read below.
    ASSERT_TRUE(upstream.waitForRequests(1));
    EXPECT_EQ(upstream.requests().size(), 1u);
    EXPECT_EQ(upstream.requests()[0].rfind("GET /after ", 0), 0u);
    ASSERT_TRUE(proxy->waitForLogLine("path /after"));
    EXPECT_EQ(proxy->logLines().front(), "path /after");
  }
}

// A preflight is an OPTIONS request with an Origin and a non-empty Access-Control-Request-Method;
// each of the first four cases lacks at least one of these. Neither the target nor the method
// asked for matters: TRACE, which is not in the allowed list, still gets the 204. Of two
// Access-Control-Request-Headers lines the first is echoed, trimmed at its ends but with its inner
// blanks and letter case kept.
INSTANTIATE_TEST_SUITE_P(
    Table, Cors,
    ::testing::Values(
        CorsCase{"NoOrigin",
                 "OPTIONS /p HTTP/1.1\r\nHost: x\r\nAccess-Control-Request-Method: GET\r\n\r\n",
                 kRelayed, true},
        CorsCase{"OriginWithGet",
                 "GET /p HTTP/1.1\r\nHost: x\r\nOrigin: http://a.example\r\n"
                 "Access-Control-Request-Headers: X-A\r\n\r\n",
                 kRelayed, true},
        CorsCase{"OptionsWithoutRequestMethod",
                 "OPTIONS /p HTTP/1.1\r\nHost: x\r\nOrigin: http://a.example\r\n\r\n", kRelayed,
                 true},
        CorsCase{"OptionsWithEmptyRequestMethod",
                 "OPTIONS /p HTTP/1.1\r\nHost: x\r\nOrigin: http://a.example\r\n"
                 "Access-Control-Request-Method:\r\n\r\n",
                 kRelayed, true},
        CorsCase{"PreflightWithoutRequestHeaders",
                 "OPTIONS /any/path HTTP/1.1\r\nHost: x\r\nOrigin: http://a.example\r\n"
                 "Access-Control-Request-Method: PUT\r\n\r\n",
                 preflightReply(""), false},
        CorsCase{"PreflightWithRequestHeadersEchoedTrimmed",
                 "OPTIONS /p HTTP/1.1\r\nHost: x\r\nOrigin: http://a.example\r\n"
                 "Access-Control-Request-Method: POST\r\n"
                 "Access-Control-Request-Headers:   X-Api-Key,  content-TYPE  \r\n"
                 "Access-Control-Request-Headers: second\r\n\r\n",
                 preflightReply("Access-Control-Allow-Headers: X-Api-Key,  content-TYPE\r\n"),
                 false},
        CorsCase{"PreflightForTrace",
                 "OPTIONS * HTTP/1.1\r\nHost: x\r\nOrigin: null\r\n"
                 "Access-Control-Request-Method: TRACE\r\n\r\n",
                 preflightReply(""), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sigproxy::blackbox
