/*
 * Tables for two decisions taken after an attempt at the upstream: mayPool says whether its
 * connection may be kept for another request, and mayRepeat whether the request may be sent once
 * more. Both are called as plain functions of the facts in a row, with no connection involved.
 */
#include "proxy/attempt_rules.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace sigproxy::proxy {
namespace {

TEST(AttemptRules, AConnectionIsPooledOnlyWhenTheAnswerLeavesItOpenAndClean) {
  struct Case {
    const char* name;
    AnsweredAttempt attempt;
    bool pooled;
  };
  // The row with no flag set is the only one pooled; one flag is enough to refuse, so each is
  // tried alone before two are combined.
  const Case cases[] = {
      {"clean", {}, true},
      {"the answer asks to close", {.answerAsksClose = true}, false},
      {"sent into a reset", {.sendWasReset = true}, false},
      {"bytes beyond the answer", {.bytesBeyondAnswer = true}, false},
      {"the connection ended", {.connectionEnded = true}, false},
      {"a body read until the close", {.answerAsksClose = true, .connectionEnded = true}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(mayPool(c.attempt), c.pooled) << c.name;
}

TEST(AttemptRules, OnlyARequestTheUpstreamCannotHaveActedOnGoesAgain) {
  constexpr auto kClosed = AttemptFailure::closedBeforeAnswering;
  constexpr auto kOther = AttemptFailure::other;
  // made counts the attempt that has just failed: 4 of 5 leaves one to go, 5 of 5 leaves none,
  // whatever the method.
  constexpr AttemptCount kFirstOfFive{.made = 1, .allowed = 5};
  constexpr AttemptCount kLast{.made = 5, .allowed = 5};
  struct Case {
    std::string_view method;
    AttemptFailure failure;
    AttemptCount attempt;
    bool reused;
    bool repeated;
  };
  // Method, failure and reuse work together: a POST that met closedBeforeAnswering goes again if
  // the connection was reused but not if it was fresh. PUT goes again after another kind of
  // failure, OPTIONS does not.
  const Case cases[] = {
      // Safe to repeat: after any failure, on any connection.
      {"GET", kOther, kFirstOfFive, false, true},
      {"HEAD", kOther, kFirstOfFive, false, true},
      {"PUT", kOther, {.made = 4, .allowed = 5}, true, true},
      {"GET", kClosed, kFirstOfFive, true, true},
      // With side effects: only after an idle connection was found closed.
      {"POST", kClosed, kFirstOfFive, true, true},
      {"DELETE", kClosed, kFirstOfFive, true, true},
      {"POST", kClosed, kFirstOfFive, false, false},  // opened for it: it may have been read
      {"POST", kOther, kFirstOfFive, true, false},
      {"PATCH", kOther, kFirstOfFive, false, false},
      {"OPTIONS", kOther, kFirstOfFive, false, false},
      // Methods are case-sensitive: "get" is not GET.
      {"get", kOther, kFirstOfFive, false, false},
      // Never past the attempts allowed.
      {"GET", kOther, kLast, false, false},
      {"POST", kClosed, kLast, true, false},
      {"GET", kOther, {.made = 1, .allowed = 1}, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mayRepeat(c.method, c.failure, c.attempt, c.reused), c.repeated)
        << c.method << (c.failure == kClosed ? ", closed before answering" : ", other failure")
        << ", attempt " << c.attempt.made << " of " << c.attempt.allowed
        << (c.reused ? ", reused" : ", fresh");
  }
}

}  // namespace
}  // namespace sigproxy::proxy
