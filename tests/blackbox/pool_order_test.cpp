// The order in which idle upstream connections are reused: the one released earliest goes
// first, whichever caller and whichever event loop released it.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

std::string request(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// Holds an upstream answer back until the test lets it go (or the wait times out, so a failed
// test never leaves the upstream stuck).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void waitOpen() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, kIoTimeout, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

std::size_t threadCount(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

class PoolOrderTest : public ::testing::TestWithParam<unsigned> {};

// Callers A and B each get an upstream connection, A's released first. A's next request reuses
// its own connection; the one after that must take B's, idle longest by then, even though A's
// was released on A's event loop more recently.
TEST_P(PoolOrderTest, IdleLongestIsReusedFirstAcrossCallersAndLoops) {
  const unsigned loops = GetParam();
  Gate answerA;
  Gate answerB;
  ScriptedUpstream upstream;
  upstream.answerWith([&](UpstreamConn& conn) {
    const std::string target = requestTarget(conn.request());
    if (target == "/a") answerA.waitOpen();
    if (target == "/b") answerB.waitOpen();
    conn.write(okAnswer("connection " + std::to_string(conn.index())).bytes);
  });
  auto proxy = ProxyProcess::forUpstream(upstream.port(), {}, onEventLoops(loops));
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  // The accept loop and one thread per event loop at least.
  EXPECT_GT(threadCount(proxy->pid()), loops);

  // Accepted one after the other, so with two loops or more they are served on different ones.
  RawClient callerA(proxy->port());
  RawClient callerB(proxy->port());
  ASSERT_TRUE(callerA.send(request("/a")));
  ASSERT_TRUE(upstream.waitForRequests(1));
  ASSERT_TRUE(callerB.send(request("/b")));
  ASSERT_TRUE(upstream.waitForRequests(2));

  answerA.open();
  EXPECT_EQ(callerA.readResponse().body, "connection 0");
  answerB.open();
  EXPECT_EQ(callerB.readResponse().body, "connection 1");

  ASSERT_TRUE(callerA.send(request("/c")));
  EXPECT_EQ(callerA.readResponse().body, "connection 0");
  ASSERT_TRUE(callerA.send(request("/d")));
  EXPECT_EQ(callerA.readResponse().body, "connection 1");
  ASSERT_TRUE(callerB.send(request("/e")));
  EXPECT_EQ(callerB.readResponse().body, "connection 0");

  EXPECT_EQ(upstream.connectionCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(EventLoops, PoolOrderTest, ::testing::Values(1u, 2u, 15u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return std::to_string(info.param) + "Loops";
                         });

}  // namespace
}  // namespace sigproxy::blackbox
