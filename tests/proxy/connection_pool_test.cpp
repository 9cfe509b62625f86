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

// Two event loops.
const char loopA = 'a';
const char loopB = 'b';
const Pool::Home homeA = &loopA;
const Pool::Home homeB = &loopB;

TEST(ConnectionPool, CountsUpToTheLimitThenRefusesAndReusesOldestFirst) {
  Pool pool(2);
  const Clock::time_point t0{};

  Pool::Taken first = pool.take(homeA);
  EXPECT_EQ(first.kind, TakeKind::openNew);
  EXPECT_TRUE(first.cleanerStarted);
  EXPECT_EQ(pool.take(homeA).kind, TakeKind::openNew);
  EXPECT_EQ(pool.take(homeA).kind, TakeKind::full);
  EXPECT_EQ(pool.openCount(), 2u);

  pool.release(1, homeA, t0);
  pool.release(2, homeA, t0 + 1s);
  EXPECT_EQ(pool.take(homeA).connection, 1);
  EXPECT_EQ(pool.take(homeA).connection, 2);
  EXPECT_EQ(pool.take(homeA).kind, TakeKind::full);

  pool.forget();  // a failed open or a closed connection frees its slot
  EXPECT_EQ(pool.take(homeA).kind, TakeKind::openNew);
}

TEST(ConnectionPool, ALoopTakesItsOwnOldestThenAnotherLoopsOldestBeforeOpeningMore) {
  Pool pool(8);
  for (int i = 0; i < 4; ++i) pool.take(homeA);
  const Clock::time_point t0{};
  pool.release(1, homeB, t0);
  pool.release(2, homeA, t0 + 1s);
  pool.release(3, homeB, t0 + 2s);
  pool.release(4, homeA, t0 + 3s);

  Pool::Taken own = pool.take(homeA);
  EXPECT_EQ(own.connection, 2);
  EXPECT_EQ(own.home, homeA);
  EXPECT_EQ(pool.take(homeA).connection, 4);
  // None of its own left: the oldest of the other loop's, with where it is registered.
  Pool::Taken foreign = pool.take(homeA);
  EXPECT_EQ(foreign.connection, 1);
  EXPECT_EQ(foreign.home, homeB);
  EXPECT_EQ(pool.take(homeB).connection, 3);
  EXPECT_EQ(pool.idleCount(), 0u);
  EXPECT_EQ(pool.take(homeB).kind, TakeKind::openNew);
  EXPECT_EQ(pool.openCount(), 5u);
}

TEST(ConnectionPool, CleanerReapsOnlyConnectionsIdleLongerThanTheLimit) {
  Pool pool(4);
  const Clock::time_point t0{};
  const auto limit = 10s;
  pool.take(homeA);
  pool.take(homeA);
  pool.take(homeA);  // stays busy
  pool.release(1, homeA, t0);
  pool.release(2, homeB, t0 + 3s);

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
  pool.take(homeA);
  pool.release(7, homeA, t0);

  Pool::Pass pass = pool.cleanIdle(t0 + 11s, 10s);
  EXPECT_EQ(pass.expired, std::vector<int>{7});
  EXPECT_FALSE(pass.nextPass);
  EXPECT_FALSE(pool.cleanerRunning());

  // A stopped cleaner does nothing until a new connection is counted.
  EXPECT_FALSE(pool.cleanIdle(t0 + 30s, 10s).nextPass);
  EXPECT_TRUE(pool.take(homeA).cleanerStarted);
  EXPECT_FALSE(pool.take(homeA).cleanerStarted);
  EXPECT_TRUE(pool.cleanerRunning());
}

}  // namespace
}  // namespace sigproxy::proxy
