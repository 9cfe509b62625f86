#include "proxy/connection_pool.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace sigproxy::proxy {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionPool::Clock;
using TakeKind = ConnectionPool::TakeKind;

// Real descriptors, so the pool's destructor has something genuine to close.
int freshDescriptor() {
  return ::socket(AF_INET, SOCK_STREAM, 0);
}

void closeAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

TEST(ConnectionPool, CountsUpToTheLimitThenRefusesAndReusesOldestFirst) {
  ConnectionPool pool(2);
  const Clock::time_point t0{};

  ConnectionPool::Taken first = pool.take();
  EXPECT_EQ(first.kind, TakeKind::openNew);
  EXPECT_TRUE(first.cleanerStarted);
  EXPECT_EQ(pool.take().kind, TakeKind::openNew);
  EXPECT_EQ(pool.take().kind, TakeKind::full);
  EXPECT_EQ(pool.openCount(), 2u);

  const int older = freshDescriptor();
  const int newer = freshDescriptor();
  pool.release(older, t0);
  pool.release(newer, t0 + 1s);
  EXPECT_EQ(pool.take().fd, older);
  EXPECT_EQ(pool.take().fd, newer);
  EXPECT_EQ(pool.take().kind, TakeKind::full);

  pool.forget();  // a failed open or a closed connection frees its slot
  EXPECT_EQ(pool.take().kind, TakeKind::openNew);
  closeAll({older, newer});
}

TEST(ConnectionPool, CleanerReapsOnlyConnectionsIdleLongerThanTheLimit) {
  ConnectionPool pool(4);
  const Clock::time_point t0{};
  const auto limit = 10s;
  pool.take();
  pool.take();
  pool.take();  // stays busy
  const int first = freshDescriptor();
  const int second = freshDescriptor();
  pool.release(first, t0);
  pool.release(second, t0 + 3s);

  // The first pass runs at once and then sleeps until the oldest would be over the limit.
  ConnectionPool::Pass pass = pool.cleanIdle(t0 + 3s, limit);
  EXPECT_TRUE(pass.expired.empty());
  ASSERT_TRUE(pass.nextPass);
  EXPECT_EQ(*pass.nextPass, t0 + 10s + 1ns);

  // Not yet due: nothing happens.
  EXPECT_TRUE(pool.cleanIdle(t0 + 10s, limit).expired.empty());

  pass = pool.cleanIdle(t0 + 10s + 1ns, limit);
  EXPECT_EQ(pass.expired, std::vector<int>{first});
  EXPECT_EQ(*pass.nextPass, t0 + 13s + 1ns);
  EXPECT_EQ(pool.openCount(), 2u);
  closeAll(pass.expired);

  pass = pool.cleanIdle(t0 + 20s, limit);
  EXPECT_EQ(pass.expired, std::vector<int>{second});
  // Only the busy one is left: the cleaner sleeps a whole limit.
  EXPECT_EQ(*pass.nextPass, t0 + 30s);
  closeAll(pass.expired);
}

TEST(ConnectionPool, CleanerStopsWhenNothingIsOpenAndRestartsWithTheNextConnection) {
  ConnectionPool pool(4);
  const Clock::time_point t0{};
  pool.take();
  const int fd = freshDescriptor();
  pool.release(fd, t0);

  ConnectionPool::Pass pass = pool.cleanIdle(t0 + 11s, 10s);
  EXPECT_EQ(pass.expired, std::vector<int>{fd});
  EXPECT_FALSE(pass.nextPass);
  EXPECT_FALSE(pool.cleanerRunning());
  closeAll(pass.expired);

  // A stopped cleaner does nothing until a new connection is counted.
  EXPECT_FALSE(pool.cleanIdle(t0 + 30s, 10s).nextPass);
  EXPECT_TRUE(pool.take().cleanerStarted);
  EXPECT_FALSE(pool.take().cleanerStarted);
  EXPECT_TRUE(pool.cleanerRunning());
}

}  // namespace
}  // namespace sigproxy::proxy
