// The log is the record of what was signed: a signed reply never reaches a client without its
// lines reaching the log, when a signal ends the process and when the log's reader falls behind.

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

struct Received {
  std::string hash;
  std::string body;
};

// Bodies of `size` bytes that differ from one request to the next.
ScriptedUpstream::Script distinctBodies(std::size_t size, std::atomic<int>& counter) {
  return [size, &counter](UpstreamConn& conn) {
    std::string body = "reply " + std::to_string(counter.fetch_add(1)) + " ";
    body.resize(size, 'x');
    conn.write(okAnswer(body).bytes);
  };
}

// Keeps one keep-alive connection busy with requests until the proxy goes away or `stop` is set,
// keeping what every complete signed reply carried.
void fetchUntilGone(int port, const std::atomic<bool>& stop, std::atomic<int>& replies,
                    std::vector<Received>& received) {
  RawClient client(port);
  while (!stop && client.send("GET /load HTTP/1.1\r\nHost: h\r\n\r\n")) {
    Response response = client.readResponse();
    if (!response.complete) return;
    auto hash = response.header("X-Proxybodyhash");
    if (!hash) return;
    received.push_back({*hash, response.body});
    ++replies;
  }
}

bool waitUntil(const std::function<bool()>& condition, Duration timeout = kIoTimeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Duration(5));
  }
  return true;
}

// Names the first reply whose hash line or body line is missing from the log.
::testing::AssertionResult allLogged(const std::string& log, const std::vector<Received>& all) {
  for (const Received& reply : all) {
    if (log.find("\n" + reply.hash + "\n") == std::string::npos)
      return ::testing::AssertionFailure()
             << "hash " << reply.hash << " of a reply a client received is not in the log";
    if (log.find("\nc.Response().Body(): " + reply.body + "\n") == std::string::npos)
      return ::testing::AssertionFailure()
             << "the body line of the reply with hash " << reply.hash << " is not whole in the log";
  }
  return ::testing::AssertionSuccess();
}

class SignalDuringLoad : public ::testing::TestWithParam<int> {};

// Sixteen keep-alive clients fetch distinct 60 KB bodies; the log's reader pauses, so lines pile
// up in the queue, and the signal comes while the clients go on. Once the reader resumes, the
// process ends by that signal, and every reply any client received has its lines in the log.
TEST_P(SignalDuringLoad, EveryReplyAClientReceivedIsInTheLog) {
  const int signal = GetParam();
  constexpr int kClients = 16;
  std::atomic<int> counter{0};
  ScriptedUpstream upstream;
  upstream.answerWith(distinctBodies(60 * 1024, counter));
  auto proxy = ProxyProcess::forUpstream(upstream.port());
  ASSERT_TRUE(proxy->ready()) << proxy->describe();

  std::atomic<bool> stop{false};
  std::atomic<int> replies{0};
  std::vector<std::vector<Received>> received(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] { fetchUntilGone(proxy->port(), stop, replies, received[i]); });

  const bool loaded = waitUntil([&] { return replies >= 50; });
  proxy->pauseStdout();
  const bool queued = loaded && waitUntil([&] { return replies >= 250; });
  ::kill(proxy->pid(), signal);
  std::this_thread::sleep_for(Duration(200));
  proxy->resumeStdout();
  ExitResult result = proxy->waitForExit();
  stop = true;
  for (auto& client : clients) client.join();

  ASSERT_TRUE(queued) << "the load did not get going\n" << proxy->describe();
  EXPECT_TRUE(result.signalled);
  EXPECT_EQ(result.status, signal);
  std::vector<Received> all;
  for (auto& one : received) all.insert(all.end(), one.begin(), one.end());
  EXPECT_GE(all.size(), 250u);
  EXPECT_TRUE(allLogged(result.out, all));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringLoad, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// With the log's reader stalled and its queue full, the requests that have lines to write wait;
// everything that writes none is still answered, on every event loop. When the reader resumes,
// the waiting requests are answered and every line arrives whole.
TEST(StalledLogReader, HoldsUpOnlyTheRequestsThatHaveLinesToWrite) {
  constexpr std::size_t kBodySize = std::size_t{1} << 20;
  std::atomic<int> counter{0};
  ScriptedUpstream upstream;
  upstream.answerWith(distinctBodies(kBodySize, counter));
  auto proxy = ProxyProcess::forUpstream(upstream.port());
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  proxy->pauseStdout();

  // Fills the queue, one request after another, until one is held up.
  std::vector<Received> all;
  RawClient filler(proxy->port());
  constexpr int kMostToFill = 200;  // a queue of 64 MiB takes about 64 of these
  int sent = 0;
  for (; sent < kMostToFill; ++sent) {
    ASSERT_TRUE(filler.send("GET /fill HTTP/1.1\r\nHost: h\r\n\r\n"));
    Response response = filler.readResponse(BodyRule::byStatus, Duration(1000));
    if (!response.complete) break;
    all.push_back({response.header("X-Proxybodyhash").value_or(""), response.body});
  }
  ASSERT_LT(sent, kMostToFill) << "the queue never filled";

  // One held-up request on each event loop (connections go to the loops in turn).
  const int loops = usableCpus() + 1;
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < loops; ++i) {
    waiting.push_back(std::make_unique<RawClient>(proxy->port()));
    ASSERT_TRUE(waiting.back()->send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  // They wait for room for their path lines, behind the held-up request; were they to reach the
  // upstream instead, they would wait for room for their body lines. Either way they are given
  // time to get there.
  upstream.waitForRequests(static_cast<std::size_t>(sent + 1 + loops), Duration(2000));
  std::this_thread::sleep_for(Duration(300));

  Response preflight = exchange(proxy->port(),
                                "OPTIONS /p HTTP/1.1\r\nHost: h\r\nOrigin: http://site.test\r\n"
                                "Access-Control-Request-Method: PUT\r\n\r\n");
  EXPECT_EQ(preflight.status, 204) << proxy->describe();
  Response serverReply = exchange(proxy->port(), "BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(serverReply.status, 400) << proxy->describe();

  proxy->resumeStdout();
  Response held = filler.readResponse();
  ASSERT_TRUE(held.complete) << proxy->describe();
  all.push_back({held.header("X-Proxybodyhash").value_or(""), held.body});
  for (auto& client : waiting) {
    Response response = client->readResponse();
    ASSERT_TRUE(response.complete) << proxy->describe();
    all.push_back({response.header("X-Proxybodyhash").value_or(""), response.body});
  }
  // Every reply sent reaches the log, and nothing else was signed.
  waitUntil([&] { return static_cast<bool>(allLogged(proxy->stdoutText(), all)); });
  EXPECT_TRUE(allLogged(proxy->stdoutText(), all));
  EXPECT_EQ(static_cast<std::size_t>(counter.load()), all.size());
}

// A log whose reader has gone ends the process by the broken-pipe signal: on a request's line,
// and on the lines a termination signal is writing out.
TEST(GoneLogReader, EndsTheProcessByTheBrokenPipeSignal) {
  for (const bool terminating : {false, true}) {
    std::atomic<int> counter{0};
    ScriptedUpstream upstream;
    upstream.answerWith(distinctBodies(256 * 1024, counter));  // more than a pipe holds
    auto proxy = ProxyProcess::forUpstream(upstream.port());
    ASSERT_TRUE(proxy->ready()) << proxy->describe();
    if (terminating) {
      proxy->pauseStdout();
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(exchange(proxy->port(), "GET /q HTTP/1.1\r\nHost: h\r\n\r\n").status, 200);
      ::kill(proxy->pid(), SIGTERM);
      proxy->closeStdout();
    } else {
      proxy->closeStdout();
      exchange(proxy->port(), "GET /q HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    ExitResult result = proxy->waitForExit();
    EXPECT_TRUE(result.signalled) << terminating;
    EXPECT_EQ(result.status, SIGPIPE) << terminating;
  }
}

}  // namespace
}  // namespace sigproxy::blackbox
