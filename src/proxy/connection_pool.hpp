#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace sigproxy::proxy {

// The bookkeeping of one upstream address: its idle connections, oldest release first, and the
// count of its open ones (idle, busy and being opened together). It never does I/O itself: it
// hands out and takes back raw descriptors, so a connection can move to whichever event loop
// takes it, and the caller closes what it is given to close. The mutex is held only for the
// few instructions of each call.
class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;

  enum class TakeKind {
    idle,     // `fd` is an idle connection, now busy
    openNew,  // one more is counted: the caller opens it, then `forget`s it if that fails
    full,     // every allowed connection is open and none is idle
  };
  struct Taken {
    TakeKind kind = TakeKind::full;
    int fd = -1;
    // Counting this connection started the idle-connection cleaner: its owner should run a pass.
    bool cleanerStarted = false;
  };

  // What one pass of the idle-connection cleaner did.
  struct Pass {
    std::vector<int> expired;  // now uncounted; the caller closes them
    // When the next pass is due; empty when the cleaner has stopped.
    std::optional<Clock::time_point> nextPass;
  };

  explicit ConnectionPool(std::size_t maxOpen) : maxOpen_(maxOpen) {}
  ~ConnectionPool();  // closes the idle connections
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  Taken take();
  // Returns a busy connection to the end of the idle list.
  void release(int fd, Clock::time_point now);
  // Uncounts a connection that failed to open or that the caller closes.
  void forget();

  // One pass of the idle-connection cleaner at `now`, when it is running and due: uncounts every
  // connection idle for longer than `idleLimit` from the front of the list. The cleaner stops
  // after a pass that leaves no open connection.
  Pass cleanIdle(Clock::time_point now, Clock::duration idleLimit);

  std::size_t openCount() const;
  std::size_t idleCount() const;
  bool cleanerRunning() const;

  // Requests in flight through this address; changed by the client around each exchange.
  std::atomic<std::size_t> inFlight{0};

 private:
  struct Idle {
    int fd;
    Clock::time_point releasedAt;
  };

  const std::size_t maxOpen_;
  mutable std::mutex mutex_;
  std::deque<Idle> idle_;
  std::size_t open_ = 0;
  bool cleanerRunning_ = false;
  std::optional<Clock::time_point> nextPass_;
};

}  // namespace sigproxy::proxy
