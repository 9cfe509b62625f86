#include "server/memory_release.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace sigproxy::server {

MemoryRelease::MemoryRelease(const std::atomic<std::size_t>& openConnections,
                             std::size_t closedBeforeRelease, std::function<void()> release,
                             std::chrono::milliseconds interval, std::size_t followUpIntervals)
    : openConnections_(openConnections),
      closedBeforeRelease_(closedBeforeRelease),
      release_(std::move(release)),
      interval_(interval),
      followUpIntervals_(followUpIntervals),
      thread_([this] { run(); }) {}

MemoryRelease::~MemoryRelease() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wakeUp_.notify_one();
  thread_.join();
}

void MemoryRelease::run() {
  std::size_t highest = 0;
  std::size_t followUpIn = 0;  // intervals until the follow-up release; 0: none due
  std::unique_lock lock(mutex_);
  while (!wakeUp_.wait_for(lock, interval_, [this] { return stopping_; })) {
    const std::size_t open = openConnections_.load(std::memory_order_relaxed);
    highest = std::max(highest, open);
    if (highest - open >= closedBeforeRelease_) {
      release_();
      highest = open;
      followUpIn = followUpIntervals_;
    } else if (followUpIn > 0 && --followUpIn == 0) {
      release_();
    }
  }
}

}  // namespace sigproxy::server
