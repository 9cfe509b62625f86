#include "server/request_pools.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace sigproxy::server {
namespace {

// Each case runs on a thread of its own, so it starts from empty free lists.
template <typename Case>
void onFreshThread(Case run) {
  std::thread(run).join();
}

TEST(ContextLease, AGivenBackContextIsTheNextOneLeasedEmptiedButWithItsReplyBuffer) {
  onFreshThread([] {
    const RequestContext* first = nullptr;
    const char* replyBuffer = nullptr;
    {
      ContextLease lease;
      first = &*lease;
      lease->request.method = "POST";
      lease->request.body = std::string(1000, 'q');
      lease->reply.status = 201;
      lease->reply.body = std::string(1000, 'r');
      replyBuffer = lease->reply.body.data();
    }
    ContextLease next;
    EXPECT_EQ(&*next, first);
    EXPECT_TRUE(next->request.method.empty());
    EXPECT_TRUE(next->request.body.empty());
    EXPECT_TRUE(next->reply.body.empty());
    EXPECT_EQ(next->reply.body.data(), replyBuffer);  // the reply's room is kept
  });
}

TEST(ContextLease, AContextWhoseReplyGrewPastTheLimitIsNotKept) {
  onFreshThread([] {
    const RequestContext* grown = nullptr;
    {
      ContextLease lease;
      grown = &*lease;
      lease->reply.body.reserve(kPooledContextCapacity + 1);
      ContextLease other;  // given back, so the free list is not empty afterwards
    }
    ContextLease next;
    EXPECT_NE(&*next, grown);
  });
}

TEST(OutputBuffers, ASmallBufferGoesToTheNextTakerALargeOneIsDropped) {
  onFreshThread([] {
    std::string small(1000, 'o');
    const char* smallBlock = small.data();
    returnOutputBuffer(small);
    EXPECT_TRUE(small.empty());
    EXPECT_EQ(small.capacity(), std::string().capacity());  // no allocation left behind

    std::string large(kPooledOutputCapacity + 1, 'o');
    returnOutputBuffer(large);
    EXPECT_EQ(large.capacity(), std::string().capacity());

    std::string taker;
    takeOutputBuffer(taker);
    EXPECT_EQ(taker.data(), smallBlock);
    EXPECT_TRUE(taker.empty());
    std::string nextTaker;  // the large one was not kept
    takeOutputBuffer(nextTaker);
    EXPECT_EQ(nextTaker.capacity(), std::string().capacity());
  });
}

}  // namespace
}  // namespace sigproxy::server
