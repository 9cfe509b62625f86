#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/pooled_block.hpp"

namespace sigproxy::server {

// A connection's read buffer: a fixed block taken from the thread's pool only while the
// connection has bytes to parse, so an idle connection holds none.
class ReadBuffer {
 public:
  static constexpr std::size_t kCapacity = 4096;

  void acquire() {
    if (!block_) block_.emplace();
    begin_ = end_ = 0;
  }
  // Gives the block back to the pool; only valid with no bytes buffered.
  void release() {
    block_.reset();
    begin_ = end_ = 0;
  }

  std::string_view data() const { return {block_->data() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free space after the buffered bytes, moving them to the front first when that makes room.
  char* spaceAtEnd(std::size_t& available);
  void commit(std::size_t n) { end_ += n; }
  bool full() const { return begin_ == 0 && end_ == kCapacity; }

 private:
  std::optional<platform::PooledBlock<kCapacity>> block_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace sigproxy::server
