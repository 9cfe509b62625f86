#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace sigproxy::server {

// When to give memory back, from the count of open connections looked at once an interval: a
// fall of `closedBeforeRelease` or more below the highest count seen since the last release
// calls for one. What the connections leave behind for a while (idle upstream connections,
// closed only after their idle limit) goes later, so a release is followed by one more
// `followUpIntervals` later.
class ReleaseSchedule {
 public:
  ReleaseSchedule(std::size_t closedBeforeRelease, std::size_t followUpIntervals)
      : closedBeforeRelease_(closedBeforeRelease), followUpIntervals_(followUpIntervals) {}

  // One interval's look at the count; true when memory is to be given back now.
  bool releaseNow(std::size_t open);

 private:
  const std::size_t closedBeforeRelease_;
  const std::size_t followUpIntervals_;
  std::size_t highest_ = 0;
  std::size_t followUpIn_ = 0;  // intervals until the follow-up release; 0: none due
};

// Gives memory back to the system once a crowd of connections has gone. The allocator keeps
// what freed connections used, holed by the little that stays live (pooled buffers, mostly), so
// without this the process would stay at the size of its busiest moment. A thread of its own
// looks at the count of open connections once a second and calls `release` when the schedule
// says so.
class MemoryRelease {
 public:
  MemoryRelease(const std::atomic<std::size_t>& openConnections, ReleaseSchedule schedule,
                std::function<void()> release);
  ~MemoryRelease();
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

 private:
  void run();

  const std::atomic<std::size_t>& openConnections_;
  ReleaseSchedule schedule_;
  const std::function<void()> release_;
  std::mutex mutex_;
  std::condition_variable wakeUp_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after everything it reads
};

}  // namespace sigproxy::server
