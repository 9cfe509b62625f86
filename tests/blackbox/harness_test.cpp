// The harness checked against itself, so a failing proxy test points at the proxy.

#include <signal.h>

#include <cerrno>
#include <ctime>

#include <gtest/gtest-spi.h>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

// Gives the current time in UTC, in the form HTTP uses, so that replies built from it carry a date
// close to the moment of the check.
std::string currentDate() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// Filler of the right shape, not a real hash or signature. Every line ends in CRLF, so the block
// can be put straight between other header lines.
const std::string kSignatureLines =
    "X-Proxybodyhash-Signaturecode: 200\r\n"
    "X-Proxybodyhash: " +
    std::string(64, 'a') +
    "\r\n"
    "X-Proxybodyhash-Signature: " +
    std::string(130, '0') + "\r\n";

TEST(ReplyMatcher, PlaceholdersMatchWellFormedValuesOnly) {
  // {signature} stands for whole header lines including their last line end; the CRLF written
  // after it is the empty line that ends the head.
  const std::string expected =
      "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Length: 2\r\n{signature}\r\nok";
  const std::string date = currentDate();
  struct Case {
    const char* name;
    std::string actual;
    bool matches;
  } cases[] = {
      {"signed",
       "HTTP/1.1 200 OK\r\nDate: " + date + "\r\nContent-Length: 2\r\n" + kSignatureLines +
           "\r\nok",
       true},
      {"not signed", "HTTP/1.1 200 OK\r\nDate: " + date + "\r\nContent-Length: 2\r\n\r\nok", false},
      {"stale date",
       "HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2001 00:00:00 GMT\r\n"
       "Content-Length: 2\r\n\r\nok",
       false},
      {"date in another form",
       "HTTP/1.1 200 OK\r\nDate: 2001-01-01T00:00:00Z\r\n"
       "Content-Length: 2\r\n\r\nok",
       false},
      {"short hash",
       "HTTP/1.1 200 OK\r\nDate: " + date +
           "\r\nContent-Length: 2\r\nX-Proxybodyhash-Signaturecode: 200\r\n"
           "X-Proxybodyhash: abc\r\nX-Proxybodyhash-Signature: \r\n\r\nok",
       false},
      {"signature after the body starts",
       "HTTP/1.1 200 OK\r\nDate: " + date + "\r\nContent-Length: 2\r\n\r\nok" + kSignatureLines,
       false},
      {"other body", "HTTP/1.1 200 OK\r\nDate: " + date + "\r\nContent-Length: 2\r\n\r\nko", false},
  };
  for (const auto& c : cases) {
    // Converted to bool because a mismatch is the wanted outcome in all cases but the first.
    EXPECT_EQ(static_cast<bool>(matchesReply(c.actual, expected)), c.matches) << c.name;
  }
}

TEST(ReplyMatcher, MismatchShowsLineEndsAndFirstDifference) {
  // The first line takes 17 bytes with its CRLF and "A: 1" fills offsets 17 to 20, so the texts
  // part at offset 21, where one has \n and the other \r.
  auto result = sameBytes("HTTP/1.1 200 OK\r\nA: 1\n\r\n", "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n");
  ASSERT_FALSE(result);
  std::string message = result.message();
  EXPECT_NE(message.find("offset 21 (line 2)"), std::string::npos) << message;
  // This and the next check look for the differing line once from each text, with its line end
  // spelled out.
  EXPECT_NE(message.find(">> 2 | A: 1\\n"), std::string::npos) << message;
  EXPECT_NE(message.find(">> 2 | A: 1\\r\\n"), std::string::npos) << message;
}

TEST(ReplyMatcher, DateForm) {
  EXPECT_TRUE(isImfFixdate("Sun, 06 Nov 1994 08:49:37 GMT"));
  // The refused forms are the older one with a full weekday name and dashes, a day of one digit,
  // and a zone other than GMT.
  EXPECT_FALSE(isImfFixdate("Sunday, 06-Nov-94 08:49:37 GMT"));
  EXPECT_FALSE(isImfFixdate("Sun, 6 Nov 1994 08:49:37 GMT"));
  EXPECT_FALSE(isImfFixdate("Sun, 06 Nov 1994 08:49:37 UTC"));
}

TEST(ScriptedUpstreamAndClient, RecordsRequestsAndAnswersInSequence) {
  ScriptedUpstream upstream;
  upstream.answerWithSequence({okAnswer("first"), okAnswer("second")});
  RawClient client(upstream.port());
  ASSERT_TRUE(client.connected());
  // The lower-case header name also checks that the upstream compares names without regard to
  // case; if it missed the length, "hello" would run into the next request.
  const std::string post = "POST /p HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello";
  const std::string get = "GET /g HTTP/1.1\r\n\r\n";
  // Both requests in one write: the upstream must split them by their framing.
  ASSERT_TRUE(client.send(post + get));
  Response first = client.readResponse();
  Response second = client.readResponse();
  // The comma operator makes sure the request is sent before the read. Only two answers are
  // scripted, so the last one is repeated.
  Response third = (client.send(get), client.readResponse());
  EXPECT_TRUE(first.complete);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "first");
  EXPECT_EQ(first.header("Content-Type"), "text/plain");
  EXPECT_EQ(second.body, "second");
  EXPECT_EQ(third.body, "second");
  ASSERT_TRUE(upstream.waitForRequests(3));
  EXPECT_EQ(upstream.requests(), (std::vector<std::string>{post, get, get}));
  EXPECT_EQ(upstream.connectionCount(), 1u);
  // All three requests share one connection, so its record is their plain concatenation.
  EXPECT_EQ(upstream.receivedPerConnection(), (std::vector<std::string>{post + get + get}));
}

TEST(ScriptedUpstreamAndClient, ResponseFraming) {
  struct Case {
    const char* name;
    Answer answer;
    BodyRule rule;
    std::string body;
    std::string raw;  // empty: the answer's bytes
  } cases[] = {
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\n"},
       BodyRule::byStatus,
       "abc",
       ""},
      {"until close",
       {"HTTP/1.1 200 OK\r\n\r\nto the end", AfterAnswer::close},
       BodyRule::byStatus,
       "to the end",
       ""},
      {"304 has no body",
       {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"},
       BodyRule::byStatus,
       "",
       ""},
      {"head reply", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"}, BodyRule::none, "", ""},
      {"interim answer read alone",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       BodyRule::byStatus,
       "",
       "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // Each case gets its own upstream and client, so a connection closed by one answer cannot
    // affect the next.
    ScriptedUpstream upstream;
    upstream.answerWith(c.answer);
    RawClient client(upstream.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    // The request is a GET in every case, so the reply to a HEAD has to be announced through the
    // rule; otherwise the client would wait for the 9 bytes in Content-Length.
    Response response = client.readResponse(c.rule, Duration(2000));
    EXPECT_TRUE(response.complete) << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
    // The interim case sends two responses in one write, and raw must stop at the end of the
    // first.
    EXPECT_EQ(response.raw, c.raw.empty() ? c.answer.bytes : c.raw) << c.name;
  }
}

TEST(ScriptedUpstreamAndClient, TimeoutsAndClosesAreReported) {
  ScriptedUpstream upstream;
  upstream.answerWith([](UpstreamConn& conn) {
    // Announces 10 body bytes but sends 5, so the response can never be complete.
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
    conn.stall(Duration(300));
    conn.reset();
  });
  RawClient client(upstream.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
  // The read gives up after 100 ms while the upstream stalls for 300 ms, so this is a timeout and
  // not a close. The later reset is what the isClosedByPeer() check sees.
  Response cut = client.readResponse(BodyRule::byStatus, Duration(100));
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.raw, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
  EXPECT_TRUE(client.isClosedByPeer(Duration(2000)));

  RawClient silent(upstream.port());
  ASSERT_TRUE(silent.send("GET / HTTP/1.1\r\n"));  // head never completes
  // The upstream is still waiting for the end of the head, so it neither answers nor closes.
  EXPECT_FALSE(silent.isClosedByPeer(Duration(100)));
  EXPECT_EQ(silent.readSome(Duration(50)), "");
  silent.close();
  ASSERT_TRUE(upstream.waitForConnections(2));
  // Connections are numbered from 0 in the order they are accepted, so 1 is the silent client.
  EXPECT_TRUE(upstream.waitForConnectionClosedByPeer(1));
}

TEST(ProcessRunner, CapturesStreamsStatusAndEnvironment) {
  ProcessOptions options;
  options.binary = "/bin/sh";
  options.args = {"-c",
                  "echo \"key=${key-unset} other=${SIGPROXY_HARNESS_PROBE-unset}\"; "
                  "echo oops >&2; exit 3"};
  // A nullopt takes the variable out of the environment. The shell prints "unset" only for a
  // missing variable, not for an empty one, so the test tells the two apart.
  options.env = {{"key", std::nullopt}, {"SIGPROXY_HARNESS_PROBE", "set"}};
  ProxyProcess process(std::move(options), false);
  ExitResult result = process.waitForExit();
  EXPECT_EQ(result.status, 3);
  EXPECT_FALSE(result.signalled);
  EXPECT_EQ(result.out, "key=unset other=set\n");
  EXPECT_EQ(result.err, "oops\n");
}

// The suite-wide key check must notice key material in any of its forms on either stream of a
// child, and in what a client receives.
void runShell(const std::string& script) {
  ProcessOptions options;
  options.binary = "/bin/sh";
  options.args = {"-c", script};
  // The child is started, awaited and destroyed inside this function, so a failure raised at any
  // of these steps falls within the caller's EXPECT_NONFATAL_FAILURE.
  ProxyProcess process(std::move(options), false);
  process.waitForExit();
}

void fetchFrom(int port) {
  RawClient client(port);
  client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  client.readResponse();
}

TEST(KeyMaterialCheck, FlagsEveryFormOnStreamsAndReplies) {
  std::string keyBytes = "printf '";
  // \021 is octal for the byte 0x11, so these 32 raw bytes are the binary form of the 64 hex
  // digits in the list below.
  for (int i = 0; i < 32; ++i) keyBytes += "\\021";
  keyBytes += "'";
  for (const std::string& script :
       {std::string("echo \"$key\""), std::string("echo \"$CipherPrivateKey\" >&2"),
        std::string("echo \"$CipherPrivateKey\" | tr a-f A-F"), "echo " + std::string(64, '1'),
        keyBytes}) {
    SCOPED_TRACE(script);
    // Passes only if the statement raises exactly one non-fatal failure with this text, so a check
    // that reported the same leak twice would fail here.
    EXPECT_NONFATAL_FAILURE(runShell(script), "holds key material");
  }
  ScriptedUpstream leaking;
  // Puts the key into a reply body, so this part covers what a client receives and not the output
  // of a child.
  leaking.answerWith(okAnswer(TestKey::aesKey()));
  EXPECT_NONFATAL_FAILURE(fetchFrom(leaking.port()), "holds key material");
}

TEST(ProcessRunner, ParsesPortSeparatesLogAndKillsOnDestruction) {
  pid_t pid;
  {
    ProcessOptions options;
    options.binary = "/bin/sh";
    // The pause puts the log lines into later writes than the banner. exec replaces the shell with
    // sleep, so the process id stays the same and killing it leaves no child behind.
    options.args = {"-c",
                    "printf '\\n| http://127.0.0.1:4321 |\\n| pid |\\n\\n'; sleep 0.5; "
                    "echo 'path /a'; echo 'path /b'; exec sleep 30"};
    ProxyProcess process(std::move(options));
    ASSERT_TRUE(process.ready()) << process.describe();
    EXPECT_EQ(process.port(), 4321);
    EXPECT_TRUE(process.waitForLogLine("path /b"));
    // The list must hold just the two paths, without the banner. Waiting for the second line first
    // ensures that both have arrived.
    EXPECT_EQ(process.logLines(), (std::vector<std::string>{"path /a", "path /b"}));
    EXPECT_FALSE(process.waitForLogLine("path /c", Duration(50)));
    // The child is still sleeping, so a wait that times out must come back without a status.
    EXPECT_FALSE(process.waitForExit(Duration(50)).status.has_value());
    pid = process.pid();
  }
  // Reaped by the destructor, so the id no longer names a process of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 only tests whether the process exists, and it still succeeds for a zombie; ESRCH
  // therefore shows that the child was reaped and not just killed.
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace sigproxy::blackbox
