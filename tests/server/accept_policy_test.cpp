/*
 * Pins down what follows a failed accept: the error number selects an immediate retry, a retry
 * after a wait, or an end to serving. The length of the wait comes from a separate function that
 * is given the previous delay and returns the next.
 */
#include "server/accept_policy.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace sigproxy::server {
namespace {

using namespace std::chrono_literals;

TEST(AcceptPolicy, KeepsServingThroughPerConnectionErrorsAndShortages) {
  // ETIMEDOUT waits like the descriptor and memory shortages, unlike network errors such as
  // EHOSTUNREACH, which retry at once.
  const std::pair<int, AcceptAction> cases[] = {
      {EINTR, AcceptAction::retryNow},        {EAGAIN, AcceptAction::retryNow},
      {ECONNABORTED, AcceptAction::retryNow}, {EPROTO, AcceptAction::retryNow},
      {ENETDOWN, AcceptAction::retryNow},     {EHOSTUNREACH, AcceptAction::retryNow},
      {EPERM, AcceptAction::retryNow},        {ETIMEDOUT, AcceptAction::waitAndRetry},
      {EMFILE, AcceptAction::waitAndRetry},   {ENFILE, AcceptAction::waitAndRetry},
      {ENOBUFS, AcceptAction::waitAndRetry},  {ENOMEM, AcceptAction::waitAndRetry},
      {EBADF, AcceptAction::stopServing},     {EINVAL, AcceptAction::stopServing},
      {ENOTSOCK, AcceptAction::stopServing},
  };
  for (const auto& [errorNumber, action] : cases) {
    const AcceptDecision decision = decideAfterAcceptFailure(errorNumber, 6000);
    EXPECT_EQ(decision.action, action) << errorNumber;
    // A text is present exactly when the action is stopServing; both retry actions must leave it
    // empty.
    EXPECT_EQ(decision.failureText.empty(), action != AcceptAction::stopServing) << errorNumber;
  }
}

TEST(AcceptPolicy, FatalFailureTextNamesTheListenerAndTheCause) {
  EXPECT_EQ(decideAfterAcceptFailure(EINVAL, 6000).failureText,
            "accept tcp4 0.0.0.0:6000: accept4: invalid argument");
}

TEST(AcceptPolicy, RetryDelayDoublesFromFiveMillisecondsToOneSecond) {
  std::chrono::milliseconds delay{0};
  std::vector<long> seen;
  for (int i = 0; i < 10; ++i) {
    // Each result is fed back in: 0 starts at 5, and 640 would double to 1280 but is held at 1000.
    delay = acceptRetryDelay(delay);
    seen.push_back(delay.count());
  }
  EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

}  // namespace
}  // namespace sigproxy::server
