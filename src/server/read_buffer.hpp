#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/head_limit.hpp"
#include "platform/pooled_block.hpp"

namespace sigproxy::server {

// A connection's read buffer: taken from the thread's pool only while the connection has bytes
// to parse, so an idle connection holds none. It starts as a small block, enough for most request
// heads, and moves to the full-size block only when its bytes need more room, so a crowd of
// connections that send their heads slowly holds little memory each.
class ReadBuffer {
 public:
  static constexpr std::size_t kCapacity = http::kHeadLimit;
  static constexpr std::size_t kFirstCapacity = 1024;

  void acquire() {
    if (!small_ && !large_) small_.emplace();
    begin_ = end_ = 0;
  }
  // Gives the block back to the pool; only valid with no bytes buffered.
  void release() {
    small_.reset();
    large_.reset();
    begin_ = end_ = 0;
  }

  std::string_view data() const { return {block() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free space after the buffered bytes: moves them to the front first when that makes room,
  // and to the full-size block when even that would leave none.
  char* spaceAtEnd(std::size_t& available);
  void commit(std::size_t n) { end_ += n; }
  // No room left even in the full-size block.
  bool full() const { return begin_ == 0 && end_ == kCapacity; }

 private:
  char* block() { return large_ ? large_->data() : small_->data(); }
  const char* block() const { return large_ ? large_->data() : small_->data(); }
  std::size_t capacity() const { return large_ ? kCapacity : kFirstCapacity; }

  std::optional<platform::PooledBlock<kFirstCapacity>> small_;
  std::optional<platform::PooledBlock<kCapacity>> large_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace sigproxy::server
