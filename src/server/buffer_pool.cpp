#include "server/buffer_pool.hpp"

#include <cstring>

namespace sigproxy::server {

namespace {

// Each worker thread keeps the blocks its connections gave back; a thread's connections never
// share a block at once, so no lock is needed.
constexpr std::size_t kMaxPooledBlocks = 16;
thread_local std::vector<std::unique_ptr<ReadBuffer::Block>> pooledBlocks;

}  // namespace

void ReadBuffer::acquire() {
  if (block_) return;
  if (!pooledBlocks.empty()) {
    block_ = std::move(pooledBlocks.back());
    pooledBlocks.pop_back();
  } else {
    block_ = std::make_unique<Block>();
  }
  begin_ = end_ = 0;
}

void ReadBuffer::release() {
  if (!block_) return;
  if (pooledBlocks.size() < kMaxPooledBlocks) pooledBlocks.push_back(std::move(block_));
  block_.reset();
  begin_ = end_ = 0;
}

char* ReadBuffer::spaceAtEnd(std::size_t& available) {
  if (begin_ > 0 && end_ == kCapacity) {
    std::memmove(block_->data(), block_->data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  available = kCapacity - end_;
  return block_->data() + end_;
}

}  // namespace sigproxy::server
