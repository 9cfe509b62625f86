/*
 * Fills a buffer, consumes part of it and fills it again to capacity, checking that the unread
 * bytes stay intact and in order.
 */
#include "server/read_buffer.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace sigproxy::server {
namespace {

// Appends `bytes` as reads would, in pieces of at most `piece` bytes.
void readInto(ReadBuffer& buffer, const std::string& bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t available = 0;
    char* space = buffer.spaceAtEnd(available);
    // Without this check, zero space would make n zero and the loop would never end.
    ASSERT_GT(available, 0u);
    const std::size_t n = std::min({available, piece, bytes.size() - at});
    std::memcpy(space, bytes.data() + at, n);
    buffer.commit(n);
    at += n;
  }
}

TEST(ReadBuffer, KeepsItsBytesWhileGrowingPastTheFirstBlock) {
  // Consuming 1023 of the first 1024 bytes leaves one to preserve.
  for (std::size_t consumedFirst : {0u, 1u, 500u, 1023u}) {
    for (std::size_t piece : {1u, 100u, 1024u, 4096u}) {
      SCOPED_TRACE(testing::Message() << "consumed " << consumedFirst << ", pieces of " << piece);
      ReadBuffer buffer;
      buffer.acquire();
      std::string first(1024, 'a');
      // A repeating alphabet exposes shifted bytes that a uniform fill would hide.
      for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
      readInto(buffer, first, piece);
      buffer.consume(consumedFirst);
      // Sized to reach capacity exactly: after consuming 500, 524 bytes remain and the rest is
      // kCapacity - 524.
      std::string rest(ReadBuffer::kCapacity - (first.size() - consumedFirst), 'z');
      readInto(buffer, rest, piece);
      EXPECT_EQ(buffer.data(), first.substr(consumedFirst) + rest);
      EXPECT_TRUE(buffer.full());
    }
  }
}

}  // namespace
}  // namespace sigproxy::server
