#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace sigproxy::server {

// Gives memory back to the system once a crowd of connections has gone. The allocator keeps
// what freed connections used, holed by the little that stays live (pooled buffers, mostly), so
// without this the process would stay at the size of its busiest moment. Looks at the count of open
// connections once an `interval`; a fall of `closedBeforeRelease` or more below the highest count
// seen since the last release calls `release`, from a thread of its own. What the connections
// leave behind for a while (idle upstream connections, closed only after their idle limit) goes
// later, so a release is followed by one more `followUpIntervals` later.
class MemoryRelease {
 public:
  MemoryRelease(const std::atomic<std::size_t>& openConnections, std::size_t closedBeforeRelease,
                std::function<void()> release,
                std::chrono::milliseconds interval = std::chrono::seconds(1),
                std::size_t followUpIntervals = 12);
  ~MemoryRelease();
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

 private:
  void run();

  const std::atomic<std::size_t>& openConnections_;
  const std::size_t closedBeforeRelease_;
  const std::function<void()> release_;
  const std::chrono::milliseconds interval_;
  const std::size_t followUpIntervals_;
  std::mutex mutex_;
  std::condition_variable wakeUp_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after everything it reads
};

}  // namespace sigproxy::server
