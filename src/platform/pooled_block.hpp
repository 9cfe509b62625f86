#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/thread_pools.hpp"

namespace sigproxy::platform {

// A fixed-size buffer lent by the current thread's free list and given back to it when this
// goes. Every user of one size shares the list, so a worker thread reading from its clients and
// from the upstream reuses the same few blocks. A coroutine that resumes on another thread gives
// the block to that thread's list, which is as good.
template <std::size_t Size>
class PooledBlock {
 public:
  PooledBlock() {
    auto& free = freeList();
    if (free.empty()) {
      block_ = std::make_unique_for_overwrite<Block>();
    } else {
      block_ = std::move(free.back());
      free.pop_back();
    }
  }
  ~PooledBlock() {
    auto& free = freeList();
    if (block_ && free.size() < kKept) free.push_back(std::move(block_));
  }
  PooledBlock(const PooledBlock&) = delete;
  PooledBlock& operator=(const PooledBlock&) = delete;

  char* data() { return block_->data(); }
  const char* data() const { return block_->data(); }
  static constexpr std::size_t size() { return Size; }

 private:
  using Block = std::array<char, Size>;
  // Enough for most of a busy loop's requests in flight to read their heads into kept blocks,
  // little enough that an idle connection stays within its 1 KiB: 64 head-sized blocks a thread
  // saved another 0.3 allocations a request but took an idle connection past 1 KiB once a parked
  // connection's own read buffer came in (24: 0.82 allocations a request, 0.94 KiB).
  static constexpr std::size_t kKept = Size <= 4096 ? 24 : 16;

  static std::vector<std::unique_ptr<Block>>& freeList() {
    return ThreadPool<PooledBlock, std::vector<std::unique_ptr<Block>>>::get();
  }
  std::unique_ptr<Block> block_;
};

}  // namespace sigproxy::platform
