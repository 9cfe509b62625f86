#include "server/read_buffer.hpp"

#include <cstring>

namespace sigproxy::server {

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
