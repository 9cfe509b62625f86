#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "io/roaming_socket.hpp"

namespace sigproxy::proxy {

// The bookkeeping of one upstream address: its idle connections and the count of its open ones
// (idle, busy and being opened together). It never does I/O itself: it holds the idle
// connections it is given and hands them out again. The mutex is held only for the few
// instructions of each call; whatever a call gives back is closed, if at all, by the caller with
// no lock held.
//
// Idle connections form one queue, oldest release first, whichever event loop released them: a
// request always takes the connection idle longest, and uses it on its own loop.
template <typename Connection>
class BasicConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;

  enum class TakeKind {
    idle,     // `connection` is an idle connection, now busy
    openNew,  // one more is counted: the caller opens it, then `forget`s it if that fails
    full,     // every allowed connection is open and none is idle
  };
  struct Taken {
    TakeKind kind = TakeKind::full;
    std::optional<Connection> connection;
    // Counting this connection started the idle-connection cleaner: its owner should run a pass.
    bool cleanerStarted = false;
  };

  // What one pass of the idle-connection cleaner did.
  struct Pass {
    std::vector<Connection> expired;  // now uncounted; the caller closes them
    // When the next pass is due; empty when the cleaner has stopped.
    std::optional<Clock::time_point> nextPass;
  };

  explicit BasicConnectionPool(std::size_t maxOpen) : maxOpen_(maxOpen) {}
  BasicConnectionPool(const BasicConnectionPool&) = delete;
  BasicConnectionPool& operator=(const BasicConnectionPool&) = delete;

  Taken take() {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Taken taken{TakeKind::idle, std::move(idle_.front().connection), false};
      idle_.pop_front();
      return taken;
    }
    if (open_ >= maxOpen_) return Taken{};
    ++open_;
    Taken taken{TakeKind::openNew, std::nullopt, false};
    if (!cleanerRunning_) {
      cleanerRunning_ = true;
      nextPass_.reset();  // due at once
      taken.cleanerStarted = true;
    }
    return taken;
  }

  // Returns a busy connection to the end of the idle queue.
  void release(Connection connection, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{std::move(connection), now});
  }

  // Counts one more open connection when there is room, for one that is opened and closed again
  // at once by its caller, who then `forget`s it.
  bool countOne() {
    std::lock_guard lock(mutex_);
    if (open_ >= maxOpen_) return false;
    ++open_;
    return true;
  }

  // Uncounts a connection that failed to open or that the caller closes.
  void forget() {
    std::lock_guard lock(mutex_);
    --open_;
  }

  // One pass of the idle-connection cleaner at `now`, when it is running and due: uncounts every
  // connection idle for longer than `idleLimit`. The cleaner stops after a pass that leaves no
  // open connection.
  Pass cleanIdle(Clock::time_point now, Clock::duration idleLimit) {
    Pass pass;
    std::lock_guard lock(mutex_);
    if (!cleanerRunning_) return pass;
    if (nextPass_ && *nextPass_ > now) {
      pass.nextPass = nextPass_;
      return pass;
    }
    while (!idle_.empty() && now - idle_.front().releasedAt > idleLimit) {
      pass.expired.push_back(std::move(idle_.front().connection));
      idle_.pop_front();
      --open_;
    }
    if (open_ == 0) {
      cleanerRunning_ = false;
      nextPass_.reset();
      return pass;
    }
    // One tick past the limit, so the oldest connection is then strictly older than it.
    nextPass_ = idle_.empty() ? now + idleLimit
                              : idle_.front().releasedAt + idleLimit + std::chrono::nanoseconds(1);
    pass.nextPass = nextPass_;
    return pass;
  }

  std::size_t openCount() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  std::size_t idleCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

  bool cleanerRunning() const {
    std::lock_guard lock(mutex_);
    return cleanerRunning_;
  }

  // Requests in flight through this address; changed by the client around each exchange.
  std::atomic<std::size_t> inFlight{0};

 private:
  struct Idle {
    Connection connection;
    Clock::time_point releasedAt;
  };

  const std::size_t maxOpen_;
  mutable std::mutex mutex_;
  std::deque<Idle> idle_;  // oldest release first
  std::size_t open_ = 0;
  bool cleanerRunning_ = false;
  std::optional<Clock::time_point> nextPass_;
};

// In the proxy, an idle connection stays registered with every event loop that has used it, so
// that whichever loop takes it next may use it without registering it again.
using ConnectionPool = BasicConnectionPool<io::RoamingSocket>;

}  // namespace sigproxy::proxy
