#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>

namespace sigproxy::proxy {

// The bookkeeping of one upstream address: its idle connections and the count of its open ones
// (idle, busy and being opened together). It never does I/O itself: it holds the idle
// connections it is given and hands them out again. The mutex is held only for the few
// instructions of each call; whatever a call gives back is closed, if at all, by the caller with
// no lock held.
//
// Idle connections are kept by home: the event loop a connection is registered with. A loop
// takes its own oldest idle connection, so a connection that stays on one loop is never taken
// out of one loop's readiness set and put into another's; a loop with none of its own takes the
// oldest idle connection of another loop before a new one is opened.
template <typename Connection>
class BasicConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Home = const void*;

  enum class TakeKind {
    idle,     // `connection` is an idle connection, now busy
    openNew,  // one more is counted: the caller opens it, then `forget`s it if that fails
    full,     // every allowed connection is open and none is idle
  };
  struct Taken {
    TakeKind kind = TakeKind::full;
    std::optional<Connection> connection;
    Home home = nullptr;  // where `connection` is registered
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

  Taken take(Home home) {
    std::lock_guard lock(mutex_);
    if (HomeList* list = listToTakeFrom(home)) {
      Taken taken{TakeKind::idle, std::move(list->idle.front().connection), list->home, false};
      list->idle.pop_front();
      --idleCount_;
      return taken;
    }
    if (open_ >= maxOpen_) return Taken{};
    ++open_;
    Taken taken{TakeKind::openNew, std::nullopt, nullptr, false};
    if (!cleanerRunning_) {
      cleanerRunning_ = true;
      nextPass_.reset();  // due at once
      taken.cleanerStarted = true;
    }
    return taken;
  }

  // Returns a busy connection, registered with `home`, to the end of that home's idle list.
  void release(Connection connection, Home home, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    listOf(home).idle.push_back(Idle{std::move(connection), now});
    ++idleCount_;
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
    std::optional<Clock::time_point> oldestLeft;
    for (HomeList& list : homes_) {
      while (!list.idle.empty() && now - list.idle.front().releasedAt > idleLimit) {
        pass.expired.push_back(std::move(list.idle.front().connection));
        list.idle.pop_front();
        --idleCount_;
        --open_;
      }
      if (!list.idle.empty())
        oldestLeft =
            std::min(oldestLeft.value_or(Clock::time_point::max()), list.idle.front().releasedAt);
    }
    if (open_ == 0) {
      cleanerRunning_ = false;
      nextPass_.reset();
      return pass;
    }
    // One tick past the limit, so the oldest connection is then strictly older than it.
    nextPass_ =
        oldestLeft ? *oldestLeft + idleLimit + std::chrono::nanoseconds(1) : now + idleLimit;
    pass.nextPass = nextPass_;
    return pass;
  }

  std::size_t openCount() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  std::size_t idleCount() const {
    std::lock_guard lock(mutex_);
    return idleCount_;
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
  struct HomeList {
    Home home;
    std::deque<Idle> idle;  // oldest release first
  };

  HomeList& listOf(Home home) {
    for (HomeList& list : homes_)
      if (list.home == home) return list;
    homes_.push_back(HomeList{home, {}});
    return homes_.back();
  }

  // The caller's own list when it has an idle connection, else the list whose front is oldest.
  HomeList* listToTakeFrom(Home home) {
    if (idleCount_ == 0) return nullptr;
    HomeList* oldest = nullptr;
    for (HomeList& list : homes_) {
      if (list.idle.empty()) continue;
      if (list.home == home) return &list;
      if (!oldest || list.idle.front().releasedAt < oldest->idle.front().releasedAt) oldest = &list;
    }
    return oldest;
  }

  const std::size_t maxOpen_;
  mutable std::mutex mutex_;
  std::deque<HomeList> homes_;  // one for each event loop that has released a connection
  std::size_t idleCount_ = 0;
  std::size_t open_ = 0;
  bool cleanerRunning_ = false;
  std::optional<Clock::time_point> nextPass_;
};

// In the proxy, an idle connection stays registered with the event loop that last used it.
using ConnectionPool = BasicConnectionPool<asio::ip::tcp::socket>;

}  // namespace sigproxy::proxy
