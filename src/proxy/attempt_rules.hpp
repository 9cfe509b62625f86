#pragma once

#include <string_view>

namespace sigproxy::proxy {

// The two decisions an exchange with the upstream makes after each attempt, apart from the I/O
// that informs them.

// What was seen on a connection whose attempt read a whole answer.
struct AnsweredAttempt {
  bool answerAsksClose = false;    // by its headers or its version, or by a body that ends it
  bool sendWasReset = false;       // the request went out into a reset connection
  bool bytesBeyondAnswer = false;  // more arrived than the answer: it answers nobody's request
  bool connectionEnded = false;    // reading met the connection's end or an error
};

// Whether the connection may carry the next request: only when it is left open and clean.
[[nodiscard]] bool mayPool(const AnsweredAttempt& attempt);

// How an attempt failed, as far as trying again goes.
enum class AttemptFailure {
  // The upstream ended the connection before a byte of an answer.
  closedBeforeAnswering,
  // Anything else: a send or read that failed, a malformed or cut-short answer.
  other,
};

// The attempt just made (counted from 1) and how many the exchange may make in all.
struct AttemptCount {
  int made;
  int allowed;
};

// Whether the request may go out once more after `failure`. One that is safe to repeat
// (GET, HEAD, PUT) goes again after any failure; any other only when the upstream cannot have
// acted on it: an idle connection from the pool (`reused`) that it had already closed. On a
// connection opened for the request, a close before the answer may come after the upstream read
// and carried it out.
[[nodiscard]] bool mayRepeat(std::string_view method, AttemptFailure failure, AttemptCount attempt,
                             bool reused);

}  // namespace sigproxy::proxy
