#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace sigproxy::server {

enum class AcceptAction {
  retryNow,      // the failure belonged to one connection (aborted, interrupted, its network)
  waitAndRetry,  // a time-out or a shortage of descriptors or kernel memory: back off, try again
  stopServing,   // the listener itself is broken: serving ends with `failureText`
};

struct AcceptDecision {
  AcceptAction action;
  std::string failureText;  // set only for stopServing
};

// What the accept loop does after accept failed with `errorNumber` on the listener bound to
// `port`. A process out of file descriptors keeps its listener: connections wait in the backlog
// until descriptors are free again.
[[nodiscard]] AcceptDecision decideAfterAcceptFailure(int errorNumber, std::uint16_t port);

// The wait before the next try after `previous` (zero after an accept that worked): 5 ms,
// doubling up to one second.
[[nodiscard]] std::chrono::milliseconds acceptRetryDelay(std::chrono::milliseconds previous);

}  // namespace sigproxy::server
