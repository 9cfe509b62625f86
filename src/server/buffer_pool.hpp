#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace sigproxy::server {

// A connection's read buffer: a fixed block taken from the thread's pool only while the
// connection has bytes to parse, so an idle connection holds none.
class ReadBuffer {
 public:
  static constexpr std::size_t kCapacity = 4096;
  using Block = std::array<char, kCapacity>;

  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&&) = default;
  ReadBuffer& operator=(ReadBuffer&&) = default;
  ~ReadBuffer() { release(); }

  bool held() const { return block_ != nullptr; }
  void acquire();
  // Gives the block back to the pool; only valid with no bytes buffered.
  void release();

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
  std::unique_ptr<Block> block_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace sigproxy::server
