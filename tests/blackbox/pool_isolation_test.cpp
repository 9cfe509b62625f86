// One caller's bytes never reach another caller: an upstream connection that carried bytes
// beyond a complete answer is closed, never handed to the next request.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

// The answer a caller must never see.
const std::string kPoison = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nPOISON";

// Answers every request with its own target as the body.
Answer ownAnswer(const std::string& request) {
  return okAnswer(requestTarget(request));
}

struct PoisonCase {
  const char* name;
  std::string firstRequest;
  std::string firstAnswer;  // complete answer followed by bytes nobody asked for
  // The final status the caller sees: 200, not 100, when the answer starts with 100 Continue.
  int firstStatus;
};

class PoisonTest : public RelayTest, public ::testing::WithParamInterface<PoisonCase> {};

// All three requests use one client connection, so leftovers from the first answer would show up
// as the reply to /second or /third.
TEST_P(PoisonTest, NextRequestGetsItsOwnAnswerOnAnotherConnection) {
  const PoisonCase& c = GetParam();
  // Only /first on connection 0 gets the surplus bytes. Later requests are answered correctly on
  // whichever connection they arrive, so a wrong body can only come from those leftovers.
  upstream.answerWith([&c](UpstreamConn& conn) {
    conn.write(conn.index() == 0 && requestTarget(conn.request()) == "/first"
                   ? c.firstAnswer
                   : ownAnswer(conn.request()).bytes);
  });
  RawClient client(port());
  ASSERT_TRUE(client.send(c.firstRequest));
  // A HEAD reply may announce Content-Length: 6 yet has no body, so the client must not wait for
  // one.
  Response first =
      client.readResponse(c.firstRequest.starts_with("HEAD") ? BodyRule::none : BodyRule::byStatus);
  EXPECT_EQ(first.status, c.firstStatus) << visible(first.raw);
  EXPECT_EQ(first.body.find("POISON"), std::string::npos) << visible(first.raw);

  // Two requests follow because a stray answer shifts the replies by one: if /second read the
  // poison, /third could read the answer to /second.
  for (const char* path : {"/second", "/third"}) {
    ASSERT_TRUE(client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    Response next = client.readResponse();
    EXPECT_EQ(next.status, 200) << visible(next.raw);
    EXPECT_EQ(next.body, path) << visible(next.raw);
  }
  EXPECT_TRUE(upstream.waitForConnectionClosedByPeer(0)) << "the poisoned connection stays open";
  // Connection 0 plus at least one more for the later requests; the proxy may open others.
  EXPECT_GE(upstream.connectionCount(), 2u);
}

// Each first answer ends where HTTP framing says: after five bytes, after the zero-size chunk, or
// straight after the head for HEAD, 204 and 304. In BodyOn304 the six bytes are therefore surplus
// although Content-Length counts them.
INSTANTIATE_TEST_SUITE_P(
    Answers, PoisonTest,
    ::testing::Values(
        PoisonCase{"ExtraAnswerAfterLength", "GET /first HTTP/1.1\r\nHost: a\r\n\r\n",
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst" + kPoison, 200},
        PoisonCase{"ExtraBytesAfterLength", "GET /first HTTP/1.1\r\nHost: a\r\n\r\n",
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirstPOISON", 200},
        PoisonCase{"ExtraAnswerAfterChunked", "GET /first HTTP/1.1\r\nHost: a\r\n\r\n",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\n\r\n" +
                       kPoison,
                   200},
        PoisonCase{"BodyOnHeadAnswer", "HEAD /first HTTP/1.1\r\nHost: a\r\n\r\n",
                   "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nPOISON", 200},
        PoisonCase{"BodyOn304", "GET /first HTTP/1.1\r\nHost: a\r\n\r\n",
                   "HTTP/1.1 304 Not Modified\r\nContent-Length: 6\r\n\r\nPOISON", 304},
        PoisonCase{"BodyOn204", "GET /first HTTP/1.1\r\nHost: a\r\n\r\n",
                   "HTTP/1.1 204 No Content\r\n\r\n" + kPoison, 204},
        PoisonCase{
            "SecondAnswerAfter100Continue", "GET /first HTTP/1.1\r\nHost: a\r\n\r\n",
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst" +
                kPoison,
            200}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the surplus comes after the first reply has been delivered, so a check made only when that
// answer completes would not see it.
TEST_F(RelayTest, AnswerSentWhileIdleNeverReachesTheNextCaller) {
  upstream.answerWith([](UpstreamConn& conn) {
    conn.write(ownAnswer(conn.request()).bytes);
    if (conn.index() == 0) {
      // The connection now sits idle in the pool; an answer nobody asked for arrives.
      conn.stall(Duration(100));
      conn.write(kPoison);
    }
  });
  RawClient client(port());
  ASSERT_TRUE(client.send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(client.readResponse().body, "/first");
  // The poison is written about 100 ms after the first answer, so 300 ms leaves some 200 ms for it
  // to reach the proxy before /second is sent.
  std::this_thread::sleep_for(Duration(300));
  ASSERT_TRUE(client.send("GET /second HTTP/1.1\r\nHost: a\r\n\r\n"));
  Response second = client.readResponse();
  EXPECT_EQ(second.status, 200) << visible(second.raw);
  EXPECT_EQ(second.body, "/second") << visible(second.raw);
  EXPECT_TRUE(upstream.waitForConnectionClosedByPeer(0));
}

// Several callers at once while a third of the answers carry an unasked second answer: every
// caller still reads exactly its own answers.
TEST_F(RelayTest, PoisonedAnswersUnderConcurrentLoadStayWithTheirConnection) {
  std::atomic<int> answered{0};
  upstream.answerWith([&answered](UpstreamConn& conn) {
    std::string bytes = ownAnswer(conn.request()).bytes;
    // The counter spans all upstream connections: answers 0, 3, 6 and so on are poisoned, 67 out
    // of 200.
    if (answered.fetch_add(1) % 3 == 0) bytes += kPoison;
    conn.write(bytes);
  });

  constexpr int kClients = 8;
  constexpr int kRequestsEach = 25;
  // Kept apart from failed so that a reply meant for someone else is told from a lost or refused
  // one. A stray "POISON" has status 200 and counts as wrong.
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The client number c is copied because the loop changes it while threads run; the counters
    // are shared by reference and outlive the threads, which are joined below.
    clients.emplace_back([&, c] {
      RawClient client(port());
      for (int i = 0; i < kRequestsEach; ++i) {
        // Unique for each client and request, such as "/c3-17", so a swap between callers or
        // between one caller's own requests is noticed.
        std::string path = "/c" + std::to_string(c) + "-" + std::to_string(i);
        if (!client.send("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n")) {
          // The connection is unusable after a failed send, so this client gives up its remaining
          // requests.
          ++failed;
          return;
        }
        Response response = client.readResponse();
        if (!response.complete || response.status != 200) {
          ++failed;
        } else if (response.body != path) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : clients) thread.join();
  EXPECT_EQ(wrong.load(), 0) << "a caller read an answer meant for another";
  EXPECT_EQ(failed.load(), 0) << proxy->describe();
  // Exactly 8 * 25 = 200: a lost request would leave the count lower, and one sent upstream twice
  // would raise it.
  EXPECT_EQ(answered.load(), kClients * kRequestsEach);
}

}  // namespace
}  // namespace sigproxy::blackbox
