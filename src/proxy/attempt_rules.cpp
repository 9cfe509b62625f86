/*
 * Decides from plain values, with no state, whether a connection is kept and whether a request is
 * sent again.
 */
#include "proxy/attempt_rules.hpp"

namespace sigproxy::proxy {

namespace {

bool mayRepeatAfterAnyFailure(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT";
}

}  // namespace

bool mayPool(const AnsweredAttempt& attempt) {
  return !attempt.answerAsksClose && !attempt.sendWasReset && !attempt.bytesBeyondAnswer &&
         !attempt.connectionEnded;
}

bool mayRepeat(std::string_view method, AttemptFailure failure, AttemptCount attempt, bool reused) {
  // The limit comes before the method: with 2 allowed, even a GET stops after attempt 2.
  if (attempt.made >= attempt.allowed) return false;
  return mayRepeatAfterAnyFailure(method) ||
         (failure == AttemptFailure::closedBeforeAnswering && reused);
}

}  // namespace sigproxy::proxy
