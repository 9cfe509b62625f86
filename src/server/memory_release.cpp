#include "server/memory_release.hpp"

#include <algorithm>
#include <utility>

namespace sigproxy::server {

bool ReleaseSchedule::releaseNow(std::size_t open) {
  highest_ = std::max(highest_, open);
  if (highest_ - open >= closedBeforeRelease_) {
    highest_ = open;
    followUpIn_ = followUpIntervals_;
    return true;
  }
  return followUpIn_ > 0 && --followUpIn_ == 0;
}

MemoryRelease::MemoryRelease(const std::atomic<std::size_t>& openConnections,
                             ReleaseSchedule schedule, std::function<void()> release)
    : openConnections_(openConnections),
      schedule_(std::move(schedule)),
      release_(std::move(release)),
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
  std::unique_lock lock(mutex_);
  while (!wakeUp_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
    if (schedule_.releaseNow(openConnections_.load(std::memory_order_relaxed))) release_();
  }
}

}  // namespace sigproxy::server
