#include "proxy/connection_pool.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace sigproxy::proxy {
namespace {

using namespace std::chrono_literals;
// Plain numbers stand for connections: the pool only keeps them.
using Pool = BasicConnectionPool<int>;
using Clock = Pool::Clock;
using TakeKind = Pool::TakeKind;

TEST(ConnectionPool, CountsUpToTheLimitThenRefusesAndReusesOldestFirst) {
  Pool pool(2);
  const Clock::time_point t0{};

  Pool::Taken first = pool.take();
  EXPECT_EQ(first.kind, TakeKind::openNew);
  EXPECT_TRUE(first.cleanerStarted);
  EXPECT_EQ(pool.take().kind, TakeKind::openNew);
  EXPECT_EQ(pool.take().kind, TakeKind::full);
  EXPECT_EQ(pool.openCount(), 2u);

  pool.release(1, t0);
  pool.release(2, t0 + 1s);
  EXPECT_EQ(pool.take().connection, 1);
  EXPECT_EQ(pool.take().connection, 2);
  EXPECT_EQ(pool.take().kind, TakeKind::full);

  pool.forget();  // a failed open or a closed connection frees its slot
  EXPECT_EQ(pool.take().kind, TakeKind::openNew);
}

TEST(ConnectionPool, IdleConnectionsGoOutInReleaseOrder) {
  Pool pool(8);
  for (int i = 0; i < 4; ++i) pool.take();
  const Clock::time_point t0{};
  pool.release(1, t0);
  pool.release(2, t0 + 1s);
  pool.release(3, t0 + 2s);
  pool.release(4, t0 + 3s);

  for (int connection = 1; connection <= 4; ++connection) {
    Pool::Taken taken = pool.take();
    EXPECT_EQ(taken.kind, TakeKind::idle);
    EXPECT_EQ(taken.connection, connection);
  }
  EXPECT_EQ(pool.idleCount(), 0u);

  // A connection taken and released again goes behind those released in the meantime.
  pool.release(1, t0 + 4s);
  pool.release(2, t0 + 5s);
  EXPECT_EQ(pool.take().connection, 1);
  pool.release(1, t0 + 6s);
  EXPECT_EQ(pool.take().connection, 2);
  EXPECT_EQ(pool.take().connection, 1);

  // Only with none idle is another one opened.
  EXPECT_EQ(pool.take().kind, TakeKind::openNew);
  EXPECT_EQ(pool.openCount(), 5u);
}

TEST(ConnectionPool, CleanerReapsOnlyConnectionsIdleLongerThanTheLimit) {
  Pool pool(4);
  const Clock::time_point t0{};
  const auto limit = 10s;
  pool.take();
  pool.take();
  pool.take();  // stays busy
  pool.release(1, t0);
  pool.release(2, t0 + 3s);

  // The first pass runs at once and then sleeps until the oldest would be over the limit.
  Pool::Pass pass = pool.cleanIdle(t0 + 3s, limit);
  EXPECT_TRUE(pass.expired.empty());
  ASSERT_TRUE(pass.nextPass);
  EXPECT_EQ(*pass.nextPass, t0 + 10s + 1ns);

  // Not yet due: nothing happens.
  EXPECT_TRUE(pool.cleanIdle(t0 + 10s, limit).expired.empty());

  pass = pool.cleanIdle(t0 + 10s + 1ns, limit);
  EXPECT_EQ(pass.expired, std::vector<int>{1});
  EXPECT_EQ(*pass.nextPass, t0 + 13s + 1ns);
  EXPECT_EQ(pool.openCount(), 2u);

  pass = pool.cleanIdle(t0 + 20s, limit);
  EXPECT_EQ(pass.expired, std::vector<int>{2});
  // Only the busy one is left: the cleaner sleeps a whole limit.
  EXPECT_EQ(*pass.nextPass, t0 + 30s);
}

TEST(ConnectionPool, CleanerStopsWhenNothingIsOpenAndRestartsWithTheNextConnection) {
  Pool pool(4);
  const Clock::time_point t0{};
  pool.take();
  pool.release(7, t0);

  Pool::Pass pass = pool.cleanIdle(t0 + 11s, 10s);
  EXPECT_EQ(pass.expired, std::vector<int>{7});
  EXPECT_FALSE(pass.nextPass);
  EXPECT_FALSE(pool.cleanerRunning());

  // A stopped cleaner does nothing until a new connection is counted.
  EXPECT_FALSE(pool.cleanIdle(t0 + 30s, 10s).nextPass);
  EXPECT_TRUE(pool.take().cleanerStarted);
  EXPECT_FALSE(pool.take().cleanerStarted);
  EXPECT_TRUE(pool.cleanerRunning());
}

}  // namespace
}  // namespace sigproxy::proxy
