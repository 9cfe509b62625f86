// The server's read limits and its replies to heads it cannot read: the 4096-byte head, the
// 4 MiB body in either framing, Expect: 100-continue, and malformed heads. Every refusal is a
// server-level error reply that closes the connection and forwards nothing.

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

// Each test writes raw bytes through a RawClient, so framing and sizes are exactly what the test
// spells out, then compares the reply with a template and checks what the scripted upstream
// recorded. Accepted requests are compared with kRelayed, while refusals go through
// expectRefusedAndClosed with one of the error templates. The two limits here drive the padding
// and the chunk sizes, and the tests sit exactly on a limit or just past it.
constexpr std::size_t kHeadLimit = 4096;
// The Content-Length tests spell this number out as 4194304 and 4194305 inside their request
// literals, so changing it means changing those too.
constexpr std::size_t kBodyLimit = 4'194'304;

// The lone CRLF after {signature} has to serve as the empty line before the 8-byte body
// "upstream", so the placeholder must stand for complete header lines, line ends included.
const std::string kRelayed =
    "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n"
    "{signature}\r\nupstream";

// The Content-Length counts the body text, which repeats the reason phrase: 31 bytes here, 24 in
// the 413 below. Editing either text means recounting.
const std::string k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nDate: {date}\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 31\r\nConnection: close\r\n\r\n"
    "Request Header Fields Too Large";

const std::string k413 =
    "HTTP/1.1 413 Request Entity Too Large\r\nDate: {date}\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
    "Request Entity Too Large";

// The length is computed from the text because it differs per case: the quoted request bytes are
// part of it.
std::string badRequest(const std::string& text) {
  return "HTTP/1.1 400 Bad Request\r\nDate: {date}\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

// A GET whose head, empty line included, is exactly `size` bytes.
std::string headOfSize(std::size_t size) {
  const std::string prefix = "GET /pad HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  const std::string suffix = "\r\n\r\n";
  // The prefix takes 35 bytes and the suffix 4, so a size of 4096 gives 4057 letters of padding. A
  // size below 39 would wrap the unsigned subtraction and make the string constructor throw.
  return prefix + std::string(size - prefix.size() - suffix.size(), 'p') + suffix;
}

// Builds only data chunks, each a hex size line, the data and a CRLF. The terminating zero chunk
// is left to the caller, so a test can also stop in the middle of a body.
std::string chunks(std::size_t count, std::size_t size, char fill) {
  char sizeLine[32];
  // Chunk sizes are hexadecimal on the wire: 1048576 bytes, a quarter of the body limit, becomes
  // "100000".
  std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += sizeLine + std::string(size, fill) + "\r\n";
  return out;
}

// The reply is the last thing on the connection, and nothing reached the upstream.
void expectRefusedAndClosed(RawClient& client, const std::string& expected,
                            ScriptedUpstream& upstream, ProxyProcess& proxy) {
  // The reply is read first, so that the check for a close that follows looks at the connection
  // after the refusal and not before it.
  Response response = client.readResponse();
  EXPECT_TRUE(matchesReply(response.raw, expected)) << proxy.describe();
  EXPECT_TRUE(client.isClosedByPeer()) << "the connection stayed open after the refusal";
  EXPECT_TRUE(upstream.requests().empty());
  // A refused request must leave no log line either.
  EXPECT_TRUE(proxy.logLines().empty()) << proxy.describe();
}

// ---------------------------------------------------------------------------------------------
// Head size

TEST_F(RelayTest, HeadOfExactlyTheReadBufferIsServed) {
  RawClient client(port());
  ASSERT_TRUE(client.send(headOfSize(kHeadLimit)));
  EXPECT_TRUE(matchesReply(client.readResponse().raw, kRelayed)) << proxy->describe();
  ASSERT_TRUE(upstream.waitForRequests(1));
  // A run of 100 letters is enough to show that the padding header was forwarded; its full length
  // is not checked.
  EXPECT_NE(upstream.requests().front().find(std::string(100, 'p')), std::string::npos);
  // A served head leaves the connection open, unlike the refusals. The short wait gives an
  // unwanted close time to show up.
  EXPECT_FALSE(client.isClosedByPeer(Duration(100)));
}

TEST_F(RelayTest, HeadOneByteOverTheReadBufferGets431AndIsClosed) {
  RawClient client(port());
  ASSERT_TRUE(client.send(headOfSize(kHeadLimit + 1)));
  expectRefusedAndClosed(client, k431, upstream, *proxy);
}

// The refusal does not wait for the end of a head that can no longer fit.
TEST_F(RelayTest, HeadThatNeverEndsGets431OnceTheBufferIsFull) {
  RawClient client(port());
  // The cut falls inside the padding of an 8192-byte head, so the server gets 4106 bytes with no
  // empty line. A server that waited for the end of the head would never answer.
  ASSERT_TRUE(client.send(headOfSize(2 * kHeadLimit).substr(0, kHeadLimit + 10)));
  expectRefusedAndClosed(client, k431, upstream, *proxy);
}

// ---------------------------------------------------------------------------------------------
// Content-Length bodies

TEST_F(RelayTest, BodyOfExactlyTheLimitIsReadAndRelayed) {
  const std::string body(kBodyLimit, 'b');
  RawClient client(port());
  ASSERT_TRUE(
      client.send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 4194304\r\n\r\n" + body));
  EXPECT_TRUE(matchesReply(client.readResponse().raw, kRelayed)) << proxy->describe();
  ASSERT_TRUE(upstream.waitForRequests(1));
  // The client's Host is replaced by the upstream's address, and a Content-Type is added although
  // the client sent none. The body is appended after the port has been filled in.
  EXPECT_TRUE(sameBytes(upstream.requests().front(),
                        withPort("POST /big HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                                 "Content-Type: application/octet-stream\r\n"
                                 "Content-Length: 4194304\r\n\r\n",
                                 upstream.port()) +
                            body));
}

// Only the head is sent: the refusal must come without any body byte being read.
TEST_F(RelayTest, BodyOneByteOverTheLimitGets413BeforeTheBodyIsSent) {
  RawClient client(port());
  ASSERT_TRUE(client.send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 4194305\r\n\r\n"));
  expectRefusedAndClosed(client, k413, upstream, *proxy);
}

// The declared length is one byte over the limit, yet the interim reply still comes first: Expect
// is answered before the length is refused. The two replies are read separately, in that order.
TEST_F(RelayTest, ExpectContinueComesBeforeThe413) {
  RawClient client(port());
  ASSERT_TRUE(client.send(
      "POST /big HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4194305\r\n\r\n"));
  EXPECT_TRUE(sameBytes(client.readResponse().raw, "HTTP/1.1 100 Continue\r\n\r\n"));
  expectRefusedAndClosed(client, k413, upstream, *proxy);
}

// The interim reply arrives while the client still holds the body back; the body sent after it
// is relayed, the Expect header with it.
TEST_F(RelayTest, ExpectContinueComesBeforeTheBodyIsRead) {
  RawClient client(port());
  ASSERT_TRUE(client.send(
      "POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_TRUE(sameBytes(client.readResponse().raw, "HTTP/1.1 100 Continue\r\n\r\n"));
  // The body goes out only after the 100 has been read. Sending it together with the head would
  // not show that the server answers before reading the body.
  ASSERT_TRUE(client.send("hello"));
  EXPECT_TRUE(matchesReply(client.readResponse().raw, kRelayed)) << proxy->describe();
  ASSERT_TRUE(upstream.waitForRequests(1));
  EXPECT_TRUE(sameBytes(upstream.requests().front(),
                        withPort("POST /e HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                                 "Content-Type: application/octet-stream\r\nContent-Length: 5\r\n"
                                 "Expect: 100-continue\r\n\r\nhello",
                                 upstream.port())));
  EXPECT_FALSE(client.isClosedByPeer(Duration(100)));
}

// The value differs from the recognised one only by its capital C, so this pins a case-sensitive
// match. An interim reply would be the first one read and would fail the comparison with kRelayed.
TEST_F(RelayTest, OtherExpectValuesGetNoInterimReply) {
  RawClient client(port());
  ASSERT_TRUE(client.send(
      "POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\nhi"));
  EXPECT_TRUE(matchesReply(client.readResponse().raw, kRelayed)) << proxy->describe();
}

// ---------------------------------------------------------------------------------------------
// Chunked bodies

const std::string kChunkedHead =
    "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

// Four chunks of 1048576 bytes decode to exactly 4194304. With size lines and CRLFs the raw body
// is longer than that, so the limit must count decoded data only. The upstream gets a plain
// Content-Length in place of the chunked framing.
TEST_F(RelayTest, ChunkedBodyOfExactlyTheLimitIsReadAndRelayed) {
  RawClient client(port());
  ASSERT_TRUE(client.send(kChunkedHead + chunks(4, kBodyLimit / 4, 'c') + "0\r\n\r\n"));
  EXPECT_TRUE(matchesReply(client.readResponse().raw, kRelayed)) << proxy->describe();
  ASSERT_TRUE(upstream.waitForRequests(1));
  EXPECT_TRUE(sameBytes(upstream.requests().front(),
                        withPort("POST /c HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                                 "Content-Type: application/octet-stream\r\n"
                                 "Content-Length: 4194304\r\n\r\n",
                                 upstream.port()) +
                            std::string(kBodyLimit, 'c')));
}

// Each case sends a body that stops right after the size line of the chunk that passes the
// limit: the refusal must not wait for that chunk's data.
TEST_F(RelayTest, ChunkThatPassesTheLimitGets413AtItsSizeLine) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Hex 400001 is 4194305, over the limit in a single chunk. The second case fills the limit
  // exactly and then announces one more byte, so the server has to add up the sizes across chunks.
  const Case cases[] = {
      {"one chunk over the limit", "400001\r\n"},
      {"one byte after a full body", chunks(4, kBodyLimit / 4, 'c') + "1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own connection, since the refusal closes it.
    RawClient client(port());
    ASSERT_TRUE(client.send(kChunkedHead + c.body));
    expectRefusedAndClosed(client, k413, upstream, *proxy);
  }
}

// The three body bytes are far below the body limit, but the trailer line alone exceeds 4096
// bytes, hence 431 and not 413. Nothing may be forwarded even though the body data has already
// arrived in full.
TEST_F(RelayTest, ChunkedTrailerLargerThanTheReadBufferGets431) {
  RawClient client(port());
  ASSERT_TRUE(client.send(
      kChunkedHead + "3\r\nabc\r\n0\r\nX-Trail: " + std::string(kHeadLimit, 't') + "\r\n\r\n"));
  expectRefusedAndClosed(client, k431, upstream, *proxy);
}

// ---------------------------------------------------------------------------------------------
// Malformed heads: the exact 400 texts, each quoting the buffered bytes

struct MalformedCase {
  // Also becomes the test's name through caseName, so names must stay distinct once their
  // punctuation and spaces are replaced.
  const char* name;
  std::string request;
  std::string text;  // the body of the 400 reply
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const MalformedCase& c, std::ostream* out) {
  *out << c.name;
}

class MalformedHead : public RelayTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedHead, Gets400WithTheExactTextAndIsClosed) {
  RawClient client(port());
  ASSERT_TRUE(client.send(GetParam().request));
  expectRefusedAndClosed(client, badRequest(GetParam().text), upstream, *proxy);
}

// GoogleTest does not accept spaces in parameter names, so "empty target" becomes "empty_target".
// The cast matters because isalnum is undefined for negative char values.
std::string caseName(const ::testing::TestParamInfo<MalformedCase>& info) {
  std::string name;
  for (char c : std::string(info.param.name))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

constexpr const char* kPrefix = "error when reading request headers: ";

// The buffer size in each text is the byte count of the whole request: in the first case 18 + 9 +
// 21 + 2 = 50. The doubled backslashes are deliberate, since the reply shows line ends as the
// visible characters \r\n and not as raw control bytes.
INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedHead,
    ::testing::Values(
        MalformedCase{
            "content length with a letter",
            "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 12a\r\n\r\n",
            std::string(kPrefix) +
                "cannot parse Content-Length: non-numeric chars found. Buffer size=50, contents: "
                "\"POST /x HTTP/1.1\\r\\nHost: h\\r\\nContent-Length: 12a\\r\\n\\r\\n\""},
        MalformedCase{
            "content length not starting with a digit",
            "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
            std::string(kPrefix) +
                "cannot parse Content-Length: unexpected first char found. Expecting 0-9. "
                "Buffer size=40, contents: "
                "\"POST /x HTTP/1.1\\r\\nContent-Length: -1\\r\\n\\r\\n\""},
        MalformedCase{"header line without colon", "GET /x HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n",
                      std::string(kPrefix) +
                          "invalid header name. Buffer size=37, contents: "
                          "\"GET /x HTTP/1.1\\r\\nHost: h\\r\\nNoColon\\r\\n\\r\\n\""},
        MalformedCase{"header name with a space", "GET /x HTTP/1.1\r\nBad name: v\r\n\r\n",
                      std::string(kPrefix) +
                          "invalid header key \"Bad name\". Buffer size=32, contents: "
                          "\"GET /x HTTP/1.1\\r\\nBad name: v\\r\\n\\r\\n\""},
        MalformedCase{"request line without a space", "GETX\r\nHost: h\r\n\r\n",
                      std::string(kPrefix) +
                          "cannot find http request method in "
                          "\"GETX\\r\\nHost: h\\r\\n\\r\\n\". Buffer size=17, contents: "
                          "\"GETX\\r\\nHost: h\\r\\n\\r\\n\""},
        MalformedCase{"empty target", "GET  HTTP/1.1\r\nHost: h\r\n\r\n",
                      std::string(kPrefix) +
                          "requestURI cannot be empty in "
                          "\"GET  HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n\". Buffer size=26, contents: "
                          "\"GET  HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n\""},
        MalformedCase{"content length too long for 64 bits",
                      "POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
                      std::string(kPrefix) +
                          "cannot parse Content-Length: too long int. Buffer size=58, contents: "
                          "\"POST /x HTTP/1.1\\r\\nContent-Length: 99999999999999999999"
                          "\\r\\n\\r\\n\""}),
    caseName);

// A head longer than 400 bytes is quoted as its first and last 200 bytes.
TEST_F(RelayTest, LongMalformedHeadIsQuotedAsTwoSnippets) {
  const std::string request =
      "GET /x HTTP/1.1\r\nX-Long: " + std::string(500, 'l') + "\r\nNoColon\r\n\r\n";
  // The 200 bytes are counted before escaping: the request line and "X-Long: " take 25 raw bytes,
  // leaving 175 letters.
  const std::string first = "GET /x HTTP/1.1\\r\\nX-Long: " + std::string(200 - 25, 'l');
  // The raw tail from the CRLF after the padding to the end is 13 bytes, leaving 187 letters.
  const std::string last = std::string(200 - 13, 'l') + "\\r\\nNoColon\\r\\n\\r\\n";
  RawClient client(port());
  ASSERT_TRUE(client.send(request));
  // The reported size is that of the full 538-byte request, not of the 400 bytes quoted.
  expectRefusedAndClosed(client,
                         badRequest(std::string(kPrefix) + "invalid header name. Buffer size=" +
                                    std::to_string(request.size()) + ", contents: \"" + first +
                                    "\"...\"" + last + "\""),
                         upstream, *proxy);
}

}  // namespace
}  // namespace sigproxy::blackbox
