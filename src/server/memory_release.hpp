#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace sigproxy::server {

// Bodies from this size up are counted when freed: the smaller blocks they grew through, and
// those below kMappedBlock themselves, stay behind as free but resident holes between the
// blocks still in use, whether or not their connection goes.
inline constexpr std::size_t kLargeBlock = std::size_t{128} << 10;

// Fixes two allocator bounds that it would otherwise raise to the largest block freed so far:
// blocks of kMappedBlock bytes or more are mapped on their own and go back to the system the
// moment they are freed, and free space above kTrimmedTop at the end of a thread's heap is given
// back as soon as it forms (a release cannot reach it there). Left to raise them, the allocator
// keeps a burst's bodies resident on every thread long after they were freed. Bodies of up to a
// MiB or so, the common large case, still come from the heaps without a mapping each.
// Once, at start-up, before any worker runs.
inline constexpr std::size_t kMappedBlock = std::size_t{2} << 20;
inline constexpr std::size_t kTrimmedTop = std::size_t{1} << 20;
void fixAllocatorThresholds();

// Renews the calling thread's cache of small freed blocks (the allocator keeps up to 7 of each
// small size a thread, counted as in use, so no trim reaches them). The blocks it held lie
// wherever the freed connections had them, each keeping its page resident; those it holds
// afterwards were taken afresh in a row, and share fewer pages (after 15,000 connections on 15
// event loops, about 1.5 MiB less stays resident). Call on each thread before the pages are given
// back.
void dropThreadCache();

// Called when a block of at least kLargeBlock bytes was freed; any thread.
void noteLargeBlockFreed(std::size_t bytes);
// The bytes noted since the last call.
std::size_t takeLargeBlocksFreed();

// When to give memory back, from what is looked at once an interval: the count of open
// connections and the bytes of large blocks freed during the interval.
// - A fall of `closedBeforeRelease` or more below the highest count seen since the last release
//   calls for one. What the connections leave behind for a while (idle upstream connections,
//   closed only after their idle limit) goes later, so a release is followed by one more
//   `followUpIntervals` later.
// - Large blocks freed since the last release call for one once they add up to
//   `freedBeforeRelease` bytes, or at the first interval that frees none (a burst is over), so
//   big bodies do not stay resident on connections that stay open.
class ReleaseSchedule {
 public:
  ReleaseSchedule(std::size_t closedBeforeRelease, std::size_t followUpIntervals,
                  std::size_t freedBeforeRelease)
      : closedBeforeRelease_(closedBeforeRelease),
        followUpIntervals_(followUpIntervals),
        freedBeforeRelease_(freedBeforeRelease) {}

  // One interval's look; true when memory is to be given back now.
  bool releaseNow(std::size_t open, std::size_t freedBytes);

 private:
  const std::size_t closedBeforeRelease_;
  const std::size_t followUpIntervals_;
  const std::size_t freedBeforeRelease_;
  std::size_t highest_ = 0;
  std::size_t freedSince_ = 0;  // large blocks freed since the last release
  std::size_t followUpIn_ = 0;  // intervals until the follow-up release; 0: none due
};

// Gives memory back to the system once a crowd of connections has gone, or large bodies have. The
// allocator keeps what freed connections used, holed by the little that stays live (pooled buffers,
// mostly), so without this the process would stay at the size of its busiest moment. A thread of
// its own looks at the count of open connections and the large blocks freed once a second and calls
// `release` when the schedule says so.
class MemoryRelease {
 public:
  MemoryRelease(const std::atomic<std::size_t>& openConnections, ReleaseSchedule schedule,
                std::function<void()> release);
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

 private:
  void run(std::stop_token stop);

  const std::atomic<std::size_t>& openConnections_;
  ReleaseSchedule schedule_;
  const std::function<void()> release_;
  // Nothing but a stop request wakes the thread between looks.
  std::mutex sleepMutex_;
  std::condition_variable_any sleep_;
  // Last: starts after everything it reads, and is asked to stop and joined before any of it goes.
  std::jthread thread_;
};

}  // namespace sigproxy::server
