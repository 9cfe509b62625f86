// The upstream's answer exactly as the caller receives it. After each answer a second request on
// the same client connection checks that the reply's framing left the connection in step.

#include <cctype>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "signing/hex.hpp"
#include "signing/keccak.hpp"

namespace sigproxy::blackbox {
namespace {

using namespace std::string_literals;

// Scripts what the upstream answers and compares the bytes the caller reads with an expected
// reply. Most of the work is done by one parameterised test, fed by three tables on the status
// line, the headers and the body. Separate tests cover what a table row cannot express: a reset
// connection, fixed signature values with the log they produce, large bodies sent in pieces, and
// an answer of 101. They use the upstream and proxy held by RelayTest, and the upstream's answer
// has to be set before the request goes out.
const std::string kGet = "GET /r HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kHead = "HEAD /r HTTP/1.1\r\nHost: h\r\n\r\n";

// A constructor rather than an aggregate: braced aggregates of strings, copied into the test's
// parameters, make GCC 12 at -O3 warn of strings that may be used uninitialised (they are not).
struct ReplyCase {
  // The defaults suit a plain GET, so only a case with another method, such as the HEAD one, names
  // a request and a rule.
  ReplyCase(const char* name, Answer answer, std::string expected, std::string request = kGet,
            BodyRule rule = BodyRule::byStatus)
      : name(name),
        answer(std::move(answer)),
        expected(std::move(expected)),
        request(std::move(request)),
        rule(rule) {}

  // Held as a bare pointer, so the text must outlive the case; the tables pass string literals.
  const char* name;
  Answer answer;
  std::string expected;  // with the {date} and {signature} placeholders
  std::string request;
  // A reply to HEAD can announce 42 bytes that never follow, and its status of 200 does not reveal
  // this, so that case passes BodyRule::none.
  BodyRule rule;
};

// Test names show the case's name rather than its bytes.
void PrintTo(const ReplyCase& c, std::ostream* out) {
  *out << c.name;
}

class RelayedReply : public RelayTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(RelayedReply, ReachesTheCallerByteForByte) {
  const ReplyCase& c = GetParam();
  // The first answer is the case's own; the second serves the follow-up request, and its body
  // "next" tells the two replies apart.
  upstream.answerWithSequence({c.answer, okAnswer("next")});
  RawClient client(port());
  ASSERT_TRUE(client.send(c.request));
  Response response = client.readResponse(c.rule);
  EXPECT_TRUE(response.complete);
  EXPECT_TRUE(matchesReply(response.raw, c.expected)) << proxy->describe();

  // Stray bytes after the first reply, for example a body sent after the 304 that announces 1234,
  // would be read here as the start of a status line, and the checks for 200 and "next" would
  // fail.
  ASSERT_TRUE(client.send(kGet));
  Response next = client.readResponse();
  EXPECT_EQ(next.status, 200) << visible(next.raw);
  EXPECT_EQ(next.body, "next");
}

// GoogleTest accepts only letters, digits and underscores in these names, so any other character
// becomes an underscore: "own reason phrase" gives own_reason_phrase. Names within one table must
// still differ after this. The cast to unsigned char is needed because isalnum is undefined for
// negative values.
std::string caseName(const ::testing::TestParamInfo<ReplyCase>& info) {
  std::string name;
  for (char c : std::string(info.param.name))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// A reason phrase from the upstream is kept. Without one the proxy fills in the standard text, and
// 599, which has none, becomes "Unknown Status Code". The answers with a length of 0 and no
// Content-Type are not given a default type, unlike the three-byte answer in the next table. In
// the last case the 100 and the 201 arrive in one answer, and only the 201 reaches the caller.
INSTANTIATE_TEST_SUITE_P(
    StatusLine, RelayedReply,
    ::testing::Values(
        ReplyCase{"plain",
                  {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"},
                  "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain\r\n"
                  "Content-Length: 5\r\n{signature}\r\nhello"},
        ReplyCase{"own reason phrase",
                  {"HTTP/1.1 200 Fine\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"},
                  "HTTP/1.1 200 Fine\r\nDate: {date}\r\nContent-Type: text/plain\r\n"
                  "Content-Length: 2\r\n{signature}\r\nok"},
        ReplyCase{"standard phrase when none",
                  {"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n"},
                  "HTTP/1.1 404 Not Found\r\nDate: {date}\r\nContent-Length: 0\r\n{signature}\r\n"},
        ReplyCase{"unknown code",
                  {"HTTP/1.1 599\r\nContent-Length: 0\r\n\r\n"},
                  "HTTP/1.1 599 Unknown Status Code\r\nDate: {date}\r\nContent-Length: 0\r\n"
                  "{signature}\r\n"},
        ReplyCase{
            "interim continue dropped",
            {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Type: text/plain\r\n"
             "Content-Length: 1\r\n\r\n1"},
            "HTTP/1.1 201 Created\r\nDate: {date}\r\nContent-Type: text/plain\r\n"
            "Content-Length: 1\r\n{signature}\r\n1"}),
    caseName);

// The expected order is Server, Date, Content-Type, Content-Encoding, Content-Length, then the
// other headers as the upstream ordered them, then the signature, then the cookies. Repeated
// headers stay separate lines, as with the two Vary values. Names are recased word by word, so
// ETag becomes Etag and x-request-id becomes X-Request-Id. The gzip case has a zero byte in its
// body, so its literals need the s suffix; without it the string would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Headers, RelayedReply,
    ::testing::Values(
        ReplyCase{"fixed fields first the rest in order names normalised",
                  {"HTTP/1.1 200 OK\r\nx-request-id: 7\r\nETag: \"v1\"\r\nServer: up/1\r\n"
                   "Date: Mon, 01 Jan 2001 00:00:00 GMT\r\nVary: A\r\nContent-Type: text/html\r\n"
                   "Vary: B\r\nContent-Length: 2\r\n\r\nhi"},
                  "HTTP/1.1 200 OK\r\nServer: up/1\r\nDate: {date}\r\nContent-Type: text/html\r\n"
                  "Content-Length: 2\r\nX-Request-Id: 7\r\nEtag: \"v1\"\r\nVary: A\r\nVary: B\r\n"
                  "{signature}\r\nhi"},
        ReplyCase{"cookies last",
                  {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Type: text/plain\r\n"
                   "Date: Mon, 01 Jan 2001 00:00:00 GMT\r\nSet-Cookie: b=2\r\nX-After: z\r\n"
                   "Content-Length: 2\r\n\r\nok"},
                  "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain\r\n"
                  "Content-Length: 2\r\nX-After: z\r\n{signature}Set-Cookie: a=1\r\n"
                  "Set-Cookie: b=2\r\n\r\nok"},
        ReplyCase{"default content type",
                  {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
                  "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Content-Length: 3\r\n{signature}\r\nabc"},
        ReplyCase{"content encoding kept and body untouched",
                  {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Encoding: gzip\r\n"
                   "Content-Type: application/octet-stream\r\n\r\n\x1f\x8b\0\xff"s},
                  "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: application/octet-stream\r\n"
                  "Content-Encoding: gzip\r\nContent-Length: 4\r\n{signature}\r\n\x1f\x8b\0\xff"s},
        ReplyCase{"upstream connection header dropped",
                  {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\n"
                   "Content-Length: 2\r\n\r\nok"},
                  "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain\r\n"
                  "Content-Length: 2\r\n{signature}\r\nok"}),
    caseName);

// Chunked and close-delimited bodies both reach the caller with a Content-Length: chunks of 3 and
// 4 bytes give 7, with the chunk extension discarded, and "until close" gives 11. Where a reply
// has no body, the announced length still passes unchanged, 42 for HEAD and 1234 for the 304. The
// 204 is given neither a length nor a default content type.
INSTANTIATE_TEST_SUITE_P(
    Body, RelayedReply,
    ::testing::Values(
        ReplyCase{"chunked decoded with length",
                  {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                   "\r\n3;x=1\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"},
                  "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain\r\n"
                  "Content-Length: 7\r\n{signature}\r\nabcdefg"},
        ReplyCase{
            "read until close",
            {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close", AfterAnswer::close},
            "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain\r\n"
            "Content-Length: 11\r\n{signature}\r\nuntil close"},
        ReplyCase{"head keeps the upstream length",
                  {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 42\r\n\r\n"},
                  "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain\r\n"
                  "Content-Length: 42\r\n{signature}\r\n",
                  kHead,
                  BodyRule::none},
        ReplyCase{"not modified keeps its length",
                  {"HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\nEtag: x\r\n\r\n"},
                  "HTTP/1.1 304 Not Modified\r\nDate: {date}\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 1234\r\nEtag: x\r\n"
                  "{signature}\r\n"},
        ReplyCase{"no content",
                  {"HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"},
                  "HTTP/1.1 204 No Content\r\nDate: {date}\r\nX-A: 1\r\n{signature}\r\n"}),
    caseName);

// An upstream that resets after the body it sent without a length still delivers that body.
TEST_F(RelayTest, ResetAfterOpenEndedBodyKeepsWhatArrived) {
  upstream.answerWith([](UpstreamConn& conn) {
    // With neither a length nor chunking, only the end of the connection can mark the end of this
    // body.
    conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\npartial");
    // Keeps the reset from overtaking the body: a reset can discard bytes that have arrived but
    // that the proxy has not read yet.
    conn.stall(Duration(200));
    conn.reset();
  });
  Response response = exchange(port(), kGet);
  // The reset counts as the end of the body, so the caller gets an ordinary signed 200 whose
  // length is the 7 bytes of "partial".
  EXPECT_TRUE(matchesReply(response.raw,
                           "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain\r\n"
                           "Content-Length: 7\r\n{signature}\r\npartial"))
      << proxy->describe();
}

// The signature headers with the test key, checked against values computed by an outside tool.
// Signature headers the upstream sent itself are dropped: a reader taking the first would
// otherwise check the upstream's.
TEST_F(RelayTest, SignatureHeadersFollowTheUpstreamHeadersAndPrecedeCookies) {
  // The upstream's signature headers come in differing letter case, so they must be matched
  // without regard to it. The SIGNATUREERR one has no counterpart in the expected reply and must
  // vanish altogether. Set-Cookie is sent before X-Up but has to come out behind the signature
  // headers.
  upstream.answerWith(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: s=1\r\nX-Up: 1\r\n"
      "X-ProxyBodyHash: 00\r\nx-proxybodyhash-signature: 11\r\n"
      "X-Proxybodyhash-Signaturecode: 200\r\nX-PROXYBODYHASH-SIGNATUREERR: none\r\n"
      "Content-Length: 3\r\n\r\nabc"s);
  Response response = exchange(port(), "GET /abc HTTP/1.1\r\nHost: h\r\n\r\n");
  // The hash depends on the body "abc", and the signature on that body and the test key, so
  // changing either means computing these values anew. A fixed signature also requires signing to
  // be deterministic: the same body and key must give the same 65 bytes on every run.
  const std::string hash = "e28f5ff58ff3f1b24d6ba6e3b3e95e49589e8dd59b91296e76189d6ad2857b22";
  const std::string signature =
      "24a8e91328bd9e5129a9e258eb97154a1815ec87d8aa34c74875aafbd765a9d8"
      "5db33d6cd5939d647c683b4ba54c59cb2ce5d1e2720c12e42a203b0f8d8b99f800";
  EXPECT_TRUE(matchesReply(response.raw,
                           "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain\r\n"
                           "Content-Length: 3\r\nX-Up: 1\r\n"
                           "X-Proxybodyhash-Signaturecode: 200\r\n"
                           "X-Proxybodyhash: " +
                               hash +
                               "\r\n"
                               "X-Proxybodyhash-Signature: " +
                               signature + "\r\nSet-Cookie: s=1\r\n\r\nabc"));
  // The body line is the last of the three a signed reply logs, so once it is there the exact
  // comparison below sees a complete log.
  ASSERT_TRUE(proxy->waitForLogLine("c.Response().Body(): abc")) << proxy->describe();
  EXPECT_EQ(proxy->logLines(),
            (std::vector<std::string>{"path /abc", hash, "c.Response().Body(): abc"}));
}

// Large bodies, arriving over many reads, are hashed over every byte in order whatever their
// framing: a body with a length is hashed while it arrives, the others once they are whole.
TEST_F(RelayTest, LargeBodiesAreHashedOverEveryByte) {
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
  };
  // The sizes are 65539, 3145745 and 1048581 bytes. All are odd, so no buffer whose size is a
  // power of two divides them and the last part is a partial one.
  const Case cases[] = {{"Length64KiB", (64 << 10) + 3, false},
                        {"Length3MiB", (3 << 20) + 17, false},
                        {"Chunked1MiB", (1 << 20) + 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, '\0');
    // Gives printable characters from '!' to 'z'. With i * 31 alone the pattern would repeat every
    // 90 bytes; the i / 4093 term shifts it along the body, which makes pieces that are swapped or
    // repeated easier to notice in the hash.
    for (std::size_t i = 0; i < body.size(); ++i)
      body[i] = static_cast<char>('!' + (i * 31 + i / 4093) % 90);
    // The lambda captures body and c by reference and reads both only while it builds the answer,
    // before the first byte is written.
    upstream.answerWith([&](UpstreamConn& conn) {
      std::string answer = "HTTP/1.1 200 OK\r\n";
      if (c.chunked) {
        answer += "Transfer-Encoding: chunked\r\n\r\n";
        // The 1048581 bytes become ten chunks of 100000, written as 186a0 in hex, and a last one
        // of 48581, written as bdc5.
        for (std::size_t at = 0; at < body.size(); at += 100000) {
          const std::string piece = body.substr(at, 100000);
          // Room for the longest 64-bit size: 16 hex digits, CRLF and the terminating zero take 19
          // bytes.
          char size[20];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          answer += size + piece + "\r\n";
        }
        answer += "0\r\n\r\n";
      } else {
        answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      // In uneven pieces with pauses, so the proxy reads the body in many parts.
      for (std::size_t at = 0, piece = 1000; at < answer.size(); at += piece, piece = piece * 3) {
        // Pieces grow as 1000, 3000, 9000 and so on. The loop advances at by the current piece
        // before tripling it, so no byte is skipped or sent twice, and substr cuts the last piece
        // to what is left. The smallest answer takes five writes.
        conn.write(std::string_view(answer).substr(at, piece));
        std::this_thread::sleep_for(Duration(2));
      }
    });
    Response response = exchange(port(), kGet);
    ASSERT_EQ(response.status, 200) << proxy->describe();
    // Compared inside ASSERT_TRUE so that a failure prints only the size; ASSERT_EQ would print
    // both bodies, up to 3 MiB each.
    ASSERT_TRUE(response.body == body) << "a body of " << response.body.size() << " bytes";
    // hexEncodeTo writes through a bare pointer, so the string must already have room for the 64
    // digits of a 32-byte hash.
    std::string expected(64, '\0');
    // The expected hash is taken over the whole body in one call, which checks the proxy's hashing
    // of a body that came in parts. That the hash function itself is right rests on the fixed
    // value for "abc" in the test above.
    signing::hexEncodeTo(signing::signedMessageHash(body), expected.data());
    EXPECT_EQ(response.header("X-Proxybodyhash").value_or(""), expected);
  }
}

// The proxy carries no switched protocol: a 101 would tell a WebSocket client the switch took
// place while the proxy goes on speaking HTTP to it. The relay fails instead, unsigned and
// unlogged, and the upstream connection, useless after a 101, is closed.
TEST_F(RelayTest, SwitchingProtocolsIsAFailedRelay) {
  upstream.answerWithSequence(
      {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
       okAnswer("next")});
  RawClient client(port());
  ASSERT_TRUE(
      client.send("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\n\r\n"));
  // The length in the expected head is computed from this string, so a reworded message needs a
  // change only here.
  const std::string text =
      "the upstream answered 101 Switching Protocols; this proxy does not relay switched "
      "protocols";
  EXPECT_TRUE(matchesReply(client.readResponse().raw,
                           "HTTP/1.1 500 Internal Server Error\r\nDate: {date}\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                               std::to_string(text.size()) + "\r\n\r\n" + text))
      << proxy->describe();
  // Index 0 is the connection that carried the 101. The close has to come from the proxy's side,
  // and it is awaited before the next request goes out.
  EXPECT_TRUE(upstream.waitForConnectionClosedByPeer(0));

  // The caller's connection goes on, the next request on a new upstream connection.
  ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(matchesReply(client.readResponse().raw,
                           "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain\r\n"
                           "Content-Length: 4\r\n{signature}\r\nnext"));
  // A count of 1 would mean that the connection which answered 101 had been used again.
  EXPECT_EQ(upstream.connectionCount(), 2u);
  ASSERT_TRUE(proxy->waitForLogLine("c.Response().Body(): next")) << proxy->describe();
  const std::vector<std::string> lines = proxy->logLines();
  // One line comes from the failed relay and three from the answered one: path, hash and body. A
  // hash or body line logged for /ws would raise the count above 4.
  ASSERT_EQ(lines.size(), 4u) << proxy->describe();
  EXPECT_EQ(lines[0], "path /ws");
  EXPECT_EQ(lines[1], "path /next");
}

}  // namespace
}  // namespace sigproxy::blackbox
