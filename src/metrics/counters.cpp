/*
 * Keeps the process's event counts and duration histograms, and adds them up on request. The first
 * count a thread makes builds its block and enters it in the registry; later ones reach the block
 * through a thread_local, without the lock. When the thread ends, its numbers move into a retired
 * total, and a snapshot is that total plus the live blocks. The registry's mutex guards the list
 * of blocks and the retired total, not the cells: those are atomics, read while their owners go on
 * counting.
 */
#include "metrics/counters.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace sigproxy::metrics {

namespace {

using Cell = std::atomic<std::uint64_t>;

// One writer per cell: a load and a store are enough, and cost no locked instruction.
void bump(Cell& cell, std::uint64_t amount) {
  cell.store(cell.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

template <std::size_t N>
void addInto(std::array<std::uint64_t, N>& into, const std::array<Cell, N>& from) {
  for (std::size_t i = 0; i < N; ++i) into[i] += from[i].load(std::memory_order_relaxed);
}

template <std::size_t N>
void addInto(std::array<std::uint64_t, N>& into, const std::array<std::uint64_t, N>& from) {
  for (std::size_t i = 0; i < N; ++i) into[i] += from[i];
}

struct HistogramCells {
  std::array<Cell, kBucketBoundsNs.size() + 1> buckets{};
  Cell sumNs{0};
  Cell count{0};
};

// A thread's counters, on cache lines of their own.
struct alignas(64) Block {
  // count_ comes last in its enumeration, so its value is the number of slots and every enumerator
  // before it is a valid index.
  std::array<Cell, static_cast<std::size_t>(Counter::count_)> counters{};
  std::array<Cell, static_cast<std::size_t>(RelayFailure::count_)> relayFailures{};
  std::array<Cell, kStatusClasses> replies{};
  std::array<Cell, kServerErrorStatuses.size() + 1> serverErrors{};
  std::array<HistogramCells, static_cast<std::size_t>(Timing::count_)> timings{};

  void addTo(Snapshot& into) const {
    addInto(into.counters, counters);
    addInto(into.relayFailures, relayFailures);
    addInto(into.replies, replies);
    addInto(into.serverErrors, serverErrors);
    for (std::size_t t = 0; t < timings.size(); ++t) {
      addInto(into.timings[t].buckets, timings[t].buckets);
      into.timings[t].sumNs += timings[t].sumNs.load(std::memory_order_relaxed);
      into.timings[t].count += timings[t].count.load(std::memory_order_relaxed);
    }
  }
};

void addSnapshot(Snapshot& into, const Snapshot& from) {
  addInto(into.counters, from.counters);
  addInto(into.relayFailures, from.relayFailures);
  addInto(into.replies, from.replies);
  addInto(into.serverErrors, from.serverErrors);
  for (std::size_t t = 0; t < from.timings.size(); ++t) {
    addInto(into.timings[t].buckets, from.timings[t].buckets);
    into.timings[t].sumNs += from.timings[t].sumNs;
    into.timings[t].count += from.timings[t].count;
  }
}

// The live blocks, and what the threads that have ended counted.
class Registry {
 public:
  void enter(const Block* block) {
    std::lock_guard lock(mutex_);
    blocks_.push_back(block);
  }
  void leave(const Block* block) {
    std::lock_guard lock(mutex_);
    // Both steps stay under one lock: a sum taken between them would count this block twice, or
    // miss it if the order were reversed.
    block->addTo(retired_);
    std::erase(blocks_, block);
  }
  Snapshot sum() const {
    // Held for the whole walk: an ending thread needs this lock in leave() before its block is
    // freed, so the pointers stay valid.
    std::lock_guard lock(mutex_);
    Snapshot total;
    addSnapshot(total, retired_);
    for (const Block* block : blocks_) block->addTo(total);
    return total;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<const Block*> blocks_;
  Snapshot retired_;
};

// Never destroyed: threads that end during static destruction still hand their counts over.
Registry& registry() {
  union Holder {
    // A union does not destroy its members by itself, so with the empty destructor below the mutex
    // and the vector stay usable until the process is gone.
    Holder() : registry() {}
    ~Holder() {}
    Registry registry;
  };
  static Holder holder;
  return holder.registry;
}

class ThreadBlock {
 public:
  ThreadBlock() : block_(std::make_unique<Block>()) { registry().enter(block_.get()); }
  // The body runs before block_ is released, so the registry never keeps a pointer to a freed
  // block.
  ~ThreadBlock() { registry().leave(block_.get()); }
  ThreadBlock(const ThreadBlock&) = delete;
  ThreadBlock& operator=(const ThreadBlock&) = delete;
  Block& block() { return *block_; }

 private:
  std::unique_ptr<Block> block_;
};

Block& threadBlock() {
  thread_local ThreadBlock block;
  return block.block();
}

}  // namespace

void add(Counter counter, std::uint64_t amount) {
  bump(threadBlock().counters[static_cast<std::size_t>(counter)], amount);
}

void countRelayFailure(RelayFailure kind) {
  bump(threadBlock().relayFailures[static_cast<std::size_t>(kind)], 1);
}

void countReply(int status) {
  if (status == 0) status = 200;
  const int digit = status / 100;
  // 404 gives digit 4 and slot 3; a status outside 100 to 599, such as 99 or 600, goes to the last
  // slot, 5.
  const std::size_t index =
      digit >= 1 && digit <= 5 ? static_cast<std::size_t>(digit - 1) : kStatusClasses - 1;
  bump(threadBlock().replies[index], 1);
}

void countServerError(int status) {
  // An unlisted status gives end(), whose offset 9 is the extra slot; 404 gives offset 1.
  const auto* found = std::find(kServerErrorStatuses.begin(), kServerErrorStatuses.end(), status);
  bump(threadBlock().serverErrors[static_cast<std::size_t>(found - kServerErrorStatuses.begin())],
       1);
}

void observe(Timing timing, std::chrono::steady_clock::duration duration) {
  // A negative duration becomes 0 here, as the unsigned cast would otherwise turn it into a huge
  // number.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count()));
  // Finds the first bound not below ns, so bounds are inclusive: 10'000 ns falls in bucket 0,
  // 10'001 in bucket 1, and more than 10 s in bucket 19, past the last bound.
  const auto* bound = std::lower_bound(kBucketBoundsNs.begin(), kBucketBoundsNs.end(), ns);
  HistogramCells& cells = threadBlock().timings[static_cast<std::size_t>(timing)];
  // Three separate relaxed updates: a concurrent snapshot may see some without the others, so
  // count can briefly differ from the sum of the buckets.
  bump(cells.buckets[static_cast<std::size_t>(bound - kBucketBoundsNs.begin())], 1);
  bump(cells.sumNs, ns);
  bump(cells.count, 1);
}

Snapshot snapshot() {
  return registry().sum();
}

}  // namespace sigproxy::metrics
