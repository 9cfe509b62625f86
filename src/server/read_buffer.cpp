#include "server/read_buffer.hpp"

#include <cstring>

#include "server/request_parser.hpp"

namespace sigproxy::server {

// A head the parser still accepts must fit in the buffer, or a connection waiting for
// the rest of it would read into a full buffer with no room, zero bytes at a time.
static_assert(ReadBuffer::kCapacity == kReadBufferSize);

char* ReadBuffer::spaceAtEnd(std::size_t& available) {
  if (begin_ > 0 && end_ == capacity()) {
    std::memmove(block(), block() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity() && !large_) {
    large_.emplace();
    std::memcpy(large_->data(), small_->data(), end_);
    small_.reset();
  }
  available = capacity() - end_;
  return block() + end_;
}

}  // namespace sigproxy::server
