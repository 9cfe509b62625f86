// Upstream faults: resets and closes at every stage of an answer, an upstream that never
// answers, storms of interim answers and refused connects. Each is survived: the faulty
// exchange ends in a reply or a closed connection, nothing leaks, and a bystander caller keeps
// getting its answers meanwhile.

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n\r\n";
}

// Sockets only: each worker thread sets up its own event descriptors the first time it serves
// a connection, a fixed cost that is no leak.
std::size_t openSockets(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code linkError;
    auto target = std::filesystem::read_symlink(it->path(), linkError);
    if (!linkError && target.string().starts_with("socket:")) ++count;
  }
  return count;
}

// Waits until the proxy's socket count falls to `limit` or below; the count last seen.
std::size_t socketsSettle(pid_t pid, std::size_t limit, Duration timeout = kIoTimeout) {
  auto deadline = Clock::now() + timeout;
  std::size_t count = openSockets(pid);
  while (count > limit && Clock::now() < deadline) {
    std::this_thread::sleep_for(Duration(20));
    count = openSockets(pid);
  }
  return count;
}

// A caller that keeps making ordinary requests for /ok until stopped, on one connection.
class Bystander {
 public:
  explicit Bystander(int port)
      : thread_([this, port] {
          RawClient client(port);
          while (!stop_.load()) {
            Response response;
            if (client.send(get("/ok"))) response = client.readResponse();
            if (response.complete && response.status == 200 && response.body == "/ok") {
              ++served_;
            } else {
              ++failed_;
              std::this_thread::sleep_for(Duration(20));
            }
          }
        }) {}
  // Stops the caller and checks that it was served throughout.
  void finish() {
    std::this_thread::sleep_for(Duration(50));
    stop_ = true;
    thread_.join();
    EXPECT_GT(served_.load(), 0);
    EXPECT_EQ(failed_.load(), 0) << "the bystander was not served";
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

// Every path but /ok meets the fault under test.
class UpstreamFaultTest : public RelayTest {
 protected:
  void faultWith(std::function<void(UpstreamConn&)> fault) {
    upstream.answerWith([fault = std::move(fault)](UpstreamConn& conn) {
      if (requestTarget(conn.request()) == "/ok") {
        conn.write(okAnswer("/ok").bytes);
      } else {
        fault(conn);
      }
    });
  }

  std::size_t requestsFor(std::string_view path) const {
    std::size_t count = 0;
    for (const std::string& request : upstream.requests()) count += requestTarget(request) == path;
    return count;
  }
};

const std::string kClosedBeforeFirstByte =
    "the server closed connection before returning the first response byte. Make sure the "
    "server returns 'Connection: close' response header before closing the connection";

struct StageCase {
  const char* name;
  std::string partialAnswer;  // written before the reset or close
  AfterAnswer after;
};

class AnswerCutShortTest : public UpstreamFaultTest,
                           public ::testing::WithParamInterface<StageCase> {};

// A GET whose every attempt fails is tried five times and answered with the error reply; the
// bystander is served all along.
TEST_P(AnswerCutShortTest, GetIsTriedFiveTimesThenAnsweredWithTheErrorReply) {
  const StageCase& c = GetParam();
  faultWith([&c](UpstreamConn& conn) {
    if (!c.partialAnswer.empty()) conn.write(c.partialAnswer);
    if (c.after == AfterAnswer::reset) conn.reset();
    if (c.after == AfterAnswer::close) conn.close();
  });
  Bystander bystander(port());
  Response response = exchange(port(), get("/fault"));
  EXPECT_EQ(response.status, 500) << visible(response.raw);
  EXPECT_FALSE(response.header("X-Proxybodyhash").has_value());
  if (c.partialAnswer.empty()) {
    EXPECT_EQ(response.body, kClosedBeforeFirstByte);
  }
  EXPECT_EQ(requestsFor("/fault"), 5u);
  bystander.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Stages, AnswerCutShortTest,
    ::testing::Values(
        StageCase{"ResetBeforeHead", "", AfterAnswer::reset},
        StageCase{"CloseBeforeHead", "", AfterAnswer::close},
        StageCase{"ResetInsideHead", "HTTP/1.1 200 OK\r\nContent-Le", AfterAnswer::reset},
        StageCase{"CloseInsideHead", "HTTP/1.1 200 OK\r\nContent-Le", AfterAnswer::close},
        StageCase{"CloseMidBody", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf",
                  AfterAnswer::close},
        StageCase{"CloseMidChunk",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhalf",
                  AfterAnswer::close}),
    [](const auto& info) { return std::string(info.param.name); });

// The upstream read the whole POST on a connection opened for it and may have acted on it: the
// close that follows is no reason to send it again.
TEST_F(UpstreamFaultTest, PostReadInFullThenClosedBeforeAnsweringIsSentOnce) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    const std::size_t before = requestsFor("/fault");
    faultWith([reset](UpstreamConn& conn) {
      if (reset) {
        conn.reset();
      } else {
        conn.close();
      }
    });
    Response response =
        exchange(port(), "POST /fault HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(response.status, 500) << visible(response.raw);
    EXPECT_EQ(response.body, kClosedBeforeFirstByte);
    EXPECT_EQ(requestsFor("/fault") - before, 1u);
  }
}

TEST_F(UpstreamFaultTest, PostCutShortMidBodyIsTriedOnce) {
  faultWith([](UpstreamConn& conn) {
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
    conn.close();
  });
  Response response =
      exchange(port(), "POST /fault HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(response.status, 500) << visible(response.raw);
  EXPECT_EQ(response.body, "unexpected EOF");
  EXPECT_EQ(requestsFor("/fault"), 1u);
}

// A reset while the body arrives keeps what had arrived; the kernel may also drop those bytes
// with the reset, and then the attempt fails like a close.
TEST_F(UpstreamFaultTest, ResetMidBodyEndsInOneReplyAndServingGoesOn) {
  faultWith([](UpstreamConn& conn) {
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    conn.stall(Duration(50));
    conn.reset();
  });
  Bystander bystander(port());
  RawClient client(port());
  ASSERT_TRUE(client.send(get("/fault")));
  Response response = client.readResponse();
  ASSERT_TRUE(response.complete) << proxy->describe();
  if (response.status == 200) {
    EXPECT_TRUE(std::string("partial").starts_with(response.body)) << visible(response.raw);
  } else {
    EXPECT_EQ(response.status, 500) << visible(response.raw);
  }
  ASSERT_TRUE(client.send(get("/ok")));
  EXPECT_EQ(client.readResponse().body, "/ok");
  bystander.finish();
}

// An upstream that resets a connection right after a complete answer: the next request finds
// it dead in the pool and is sent again on a fresh connection.
TEST_F(UpstreamFaultTest, ResetAfterCompleteAnswerCostsTheNextRequestNothing) {
  faultWith([](UpstreamConn& conn) {
    conn.write(okAnswer("done").bytes);
    conn.stall(Duration(20));
    conn.reset();
  });
  RawClient client(port());
  ASSERT_TRUE(client.send(get("/fault")));
  EXPECT_EQ(client.readResponse().body, "done");
  std::this_thread::sleep_for(Duration(100));
  for (const char* path : {"/ok", "/fault", "/ok"}) {
    ASSERT_TRUE(client.send(get(path)));
    Response response = client.readResponse();
    EXPECT_EQ(response.status, 200) << path << ": " << visible(response.raw);
  }
}

// The upstream takes requests and never answers; their callers give up and go away. The proxy
// must let go of every such upstream connection and descriptor.
TEST_F(UpstreamFaultTest, CallersLeavingASilentUpstreamLeakNothing) {
  std::atomic<int> heldOpen{0};
  std::atomic<int> letGo{0};
  faultWith([&](UpstreamConn& conn) {
    ++heldOpen;
    if (conn.waitForPeerClose(Duration(8000))) ++letGo;
  });
  ASSERT_EQ(exchange(port(), get("/ok")).status, 200);  // the pool and its cleaner exist now
  const std::size_t before = openSockets(proxy->pid());

  constexpr int kCallers = 20;
  {
    std::vector<std::unique_ptr<RawClient>> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.push_back(std::make_unique<RawClient>(port()));
      ASSERT_TRUE(callers.back()->send(get("/silent")));
    }
    ASSERT_TRUE(upstream.waitForRequests(static_cast<std::size_t>(kCallers) + 1));
    for (std::size_t i = 0; i < callers.size(); ++i) {
      if (i % 2 == 0) {
        callers[i]->reset();
      } else {
        callers[i]->close();
      }
    }
  }
  auto deadline = Clock::now() + kIoTimeout;
  while (letGo.load() < kCallers && Clock::now() < deadline)
    std::this_thread::sleep_for(Duration(20));
  EXPECT_EQ(heldOpen.load(), kCallers);
  EXPECT_EQ(letGo.load(), kCallers) << "upstream connections still held by the proxy";
  EXPECT_LE(socketsSettle(proxy->pid(), before), before);

  // The workers those callers had are free again.
  Response response = exchange(port(), get("/ok"));
  EXPECT_EQ(response.status, 200) << visible(response.raw);
}

TEST_F(UpstreamFaultTest, StormOfInterimAnswersEndsInOneReply) {
  std::string storm;
  for (int i = 0; i < 500; ++i) {
    storm += i % 2 == 0 ? "HTTP/1.1 100 Continue\r\n\r\n"
                        : "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  }
  faultWith([storm](UpstreamConn& conn) {
    conn.write(storm);
    conn.write(okAnswer("final").bytes);
  });
  Bystander bystander(port());
  RawClient client(port());
  ASSERT_TRUE(client.send(get("/storm")));
  Response response = client.readResponse();
  int interim = 0;
  while (response.complete && response.status >= 100 && response.status < 200 && interim < 1000) {
    ++interim;
    response = client.readResponse();
  }
  ASSERT_TRUE(response.complete) << proxy->describe();
  EXPECT_TRUE(response.status == 200 || response.status == 500) << visible(response.raw);
  if (response.status == 200) {
    EXPECT_EQ(response.body, "final");
  }
  ASSERT_TRUE(client.send(get("/ok")));
  EXPECT_EQ(client.readResponse().body, "/ok");
  bystander.finish();
}

TEST(UpstreamRefusedTest, RefusedConnectsUnderLoadAnswerEveryCallerAndLeakNothing) {
  const int upstreamPort = unusedLoopbackPort();
  auto proxy = ProxyProcess::forUpstream(upstreamPort);
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  const std::string refused =
      "dial tcp4 127.0.0.1:" + std::to_string(upstreamPort) + ": connect: connection refused";
  const std::size_t before = openSockets(proxy->pid());

  constexpr int kClients = 8;
  constexpr int kRequestsEach = 50;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      RawClient client(proxy->port());
      for (int i = 0; i < kRequestsEach; ++i) {
        Response response;
        if (client.send(get("/x"))) response = client.readResponse();
        if (response.status != 500 || response.body != refused) ++wrong;
      }
    });
  }
  for (auto& thread : clients) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(socketsSettle(proxy->pid(), before), before);
  EXPECT_TRUE(proxy->isRunning());
}

}  // namespace
}  // namespace sigproxy::blackbox
