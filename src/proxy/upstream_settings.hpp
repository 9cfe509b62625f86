#pragma once

#include <chrono>
#include <cstddef>

namespace sigproxy::proxy {

// The fixed behaviour of the upstream client. Production uses the defaults; tests shorten the
// times so that reaping and time-outs can be watched without long waits.
struct UpstreamSettings {
  std::size_t maxOpenConnections = 512;  // idle, busy and being opened together
  std::chrono::steady_clock::duration idleLimit = std::chrono::seconds(10);
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(3);
  std::chrono::steady_clock::duration recordSweepInterval = std::chrono::seconds(1);
  int maxAttempts = 5;
};

}  // namespace sigproxy::proxy
