#include "server/memory_release.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace sigproxy::server {

namespace {

std::atomic<std::size_t> largeBlocksFreed{0};

}  // namespace

void fixAllocatorThresholds() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlock));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimmedTop));
}

void dropThreadCache() {
  // The cache holds up to 7 blocks of each of its 64 sizes (24 to 1032 bytes asked for). Taking
  // twice that many of each empties it and takes as many again from the heap; freeing the new ones
  // first fills the cache with them, and the old ones, freed after, go back to the heap.
  constexpr std::size_t kSizes = 64;
  constexpr std::size_t kKeptOfEach = 7;
  constexpr std::size_t kTaken = 2 * kKeptOfEach;
  std::array<std::array<void*, kTaken>, kSizes> taken{};
  for (std::size_t size = 0; size < kSizes; ++size)
    for (void*& block : taken[size]) block = std::malloc(24 + 16 * size);
  for (auto& blocks : taken) {
    for (std::size_t i = kTaken; i-- > 0;) std::free(blocks[i]);
  }
}

void noteLargeBlockFreed(std::size_t bytes) {
  largeBlocksFreed.fetch_add(bytes, std::memory_order_relaxed);
}

std::size_t takeLargeBlocksFreed() {
  return largeBlocksFreed.exchange(0, std::memory_order_relaxed);
}

bool ReleaseSchedule::releaseNow(std::size_t open, std::size_t freedBytes) {
  highest_ = std::max(highest_, open);
  freedSince_ += freedBytes;
  const bool crowdGone = highest_ - open >= closedBeforeRelease_;
  const bool bodiesGone =
      freedSince_ > 0 && (freedSince_ >= freedBeforeRelease_ || freedBytes == 0);
  if (crowdGone || bodiesGone) {
    // The peak starts over from here: if 500 fell to 400 with a threshold of 100, the next release
    // for connections needs 300 or fewer, unless the count climbs first.
    highest_ = open;
    freedSince_ = 0;
    followUpIn_ = followUpIntervals_;
    return true;
  }
  // With three follow-up intervals, the third look after a release returns true; a new release
  // restarts the countdown.
  return followUpIn_ > 0 && --followUpIn_ == 0;
}

MemoryRelease::MemoryRelease(const std::atomic<std::size_t>& openConnections,
                             ReleaseSchedule schedule, std::function<void()> release)
    : openConnections_(openConnections),
      schedule_(std::move(schedule)),
      release_(std::move(release)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

void MemoryRelease::run(std::stop_token stop) {
  std::unique_lock lock(sleepMutex_);
  while (!sleep_.wait_for(lock, stop, std::chrono::seconds(1),
                          [&stop] { return stop.stop_requested(); })) {
    if (schedule_.releaseNow(openConnections_.load(std::memory_order_relaxed),
                             takeLargeBlocksFreed()))
      release_();
  }
}

}  // namespace sigproxy::server
