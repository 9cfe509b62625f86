// A termination signal while the log's reader has stopped reading: the flush of the first signal
// waits for the reader, and a second signal is the operator's way out.

#include <signal.h>

#include <ostream>
#include <string>
#include <thread>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

struct SignalPair {
  int first;
  int second;
};

void PrintTo(const SignalPair& pair, std::ostream* out) {
  *out << sigabbrev_np(pair.first) << " then " << sigabbrev_np(pair.second);
}

class SecondSignalDuringStalledFlush : public ::testing::TestWithParam<SignalPair> {};

// The reader never reads again; replies of 1 MiB fill the log's queue until one is held up. The
// first signal's flush then waits, the process with it; the second ends it at once, by itself.
TEST_P(SecondSignalDuringStalledFlush, EndsTheProcessBySecondSignal) {
  const auto [first, second] = GetParam();
  std::string body(std::size_t{1} << 20, 'x');
  ScriptedUpstream upstream;
  upstream.answerWith(okAnswer(body));
  auto proxy = ProxyProcess::forUpstream(upstream.port());
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  proxy->pauseStdout();

  RawClient filler(proxy->port());
  constexpr int kMostToFill = 200;  // a queue of 64 MiB takes about 64 of these
  int sent = 0;
  for (; sent < kMostToFill; ++sent) {
    ASSERT_TRUE(filler.send("GET /fill HTTP/1.1\r\nHost: h\r\n\r\n"));
    if (!filler.readResponse(BodyRule::byStatus, Duration(1000)).complete) break;
  }
  ASSERT_LT(sent, kMostToFill) << "the queue never filled";

  ::kill(proxy->pid(), first);
  // The flush goes on while the reader stays away.
  std::this_thread::sleep_for(Duration(500));
  ASSERT_TRUE(proxy->isRunning()) << "the first signal did not wait for the log's reader";
  ::kill(proxy->pid(), second);
  ExitResult result = proxy->waitForExit();
  ASSERT_TRUE(result.status.has_value()) << "the second signal did not end the process";
  EXPECT_TRUE(result.signalled);
  EXPECT_EQ(result.status, second);
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondSignalDuringStalledFlush,
                         ::testing::Values(SignalPair{SIGTERM, SIGTERM},
                                           SignalPair{SIGTERM, SIGINT},
                                           SignalPair{SIGHUP, SIGTERM}),
                         [](const ::testing::TestParamInfo<SignalPair>& info) {
                           return std::string(sigabbrev_np(info.param.first)) + "Then" +
                                  sigabbrev_np(info.param.second);
                         });

}  // namespace
}  // namespace sigproxy::blackbox
