/*
 * Checks that counts from many threads add up and that durations land in the right histogram
 * bucket. The counters outlive a single test, so the tests take a snapshot before and after the
 * work and compare only the difference.
 */
#include "metrics/counters.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace sigproxy::metrics {
namespace {

using std::chrono::nanoseconds;

// The later snapshot goes first. A field added to Snapshot must be subtracted here too, or it
// keeps its default value in the result.
Snapshot difference(const Snapshot& after, const Snapshot& before) {
  Snapshot d;
  for (std::size_t i = 0; i < d.counters.size(); ++i)
    d.counters[i] = after.counters[i] - before.counters[i];
  for (std::size_t i = 0; i < d.replies.size(); ++i)
    d.replies[i] = after.replies[i] - before.replies[i];
  for (std::size_t i = 0; i < d.serverErrors.size(); ++i)
    d.serverErrors[i] = after.serverErrors[i] - before.serverErrors[i];
  for (std::size_t t = 0; t < d.timings.size(); ++t) {
    for (std::size_t b = 0; b < d.timings[t].buckets.size(); ++b)
      d.timings[t].buckets[b] = after.timings[t].buckets[b] - before.timings[t].buckets[b];
    d.timings[t].count = after.timings[t].count - before.timings[t].count;
    d.timings[t].sumNs = after.timings[t].sumNs - before.timings[t].sumNs;
  }
  return d;
}

// Counts made on many threads, some of which have ended by the time of the scrape, all add up.
TEST(Counters, ThreadsThatCountAndEndAreAllSummed) {
  const Snapshot before = snapshot();
  constexpr int kThreads = 8;
  constexpr int kEach = 10'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        add(Counter::relayedBodyBytes, 3);
        // Statuses 200 and 0 alternate and share the 2xx slot, so a thread adds 5,000 of each and
        // the eight threads together add 80,000.
        countReply(i % 2 == 0 ? 200 : 0);
      }
      countReply(404);
      countReply(999);
      countServerError(413);
      // 418 has no slot of its own and must land in the last one, whereas 413 has its own.
      countServerError(418);
    });
  }
  // Scrapes while they count must not disturb them.
  for (int i = 0; i < 100; ++i) (void)snapshot();
  // Joining before the final snapshot makes the totals exact, and means the counts must survive
  // the threads that made them.
  for (auto& thread : threads) thread.join();

  const Snapshot d = difference(snapshot(), before);
  EXPECT_EQ(d[Counter::relayedBodyBytes], std::uint64_t{3} * kThreads * kEach);
  EXPECT_EQ(d.replies[1], std::uint64_t{kThreads} * kEach);   // 2xx, status 0 included
  EXPECT_EQ(d.replies[3], std::uint64_t{kThreads});           // 4xx
  EXPECT_EQ(d.replies[5], std::uint64_t{kThreads});           // other
  EXPECT_EQ(d.serverErrors[3], std::uint64_t{kThreads});      // 413
  EXPECT_EQ(d.serverErrors.back(), std::uint64_t{kThreads});  // a status without a slot
}

TEST(Counters, DurationsFallIntoTheBucketWhoseBoundTheyDoNotExceed) {
  struct Case {
    nanoseconds duration;
    std::size_t bucket;
  };
  // Bounds are inclusive: 10,000 ns stays in bucket 0 and 10,001 ns moves to bucket 1. One extra
  // bucket after the last bound takes anything longer than 10 s.
  const Case cases[] = {
      {nanoseconds(0), 0},
      {nanoseconds(10'000), 0},  // exactly on the first bound
      {nanoseconds(10'001), 1},
      {nanoseconds(1'000'000), 6},
      {nanoseconds(10'000'000'000), kBucketBoundsNs.size() - 1},
      {nanoseconds(10'000'000'001), kBucketBoundsNs.size()},  // past every bound
      {nanoseconds(-5), 0},                                   // a clock step back counts as 0
  };
  for (const Case& c : cases) {
    const Snapshot before = snapshot();
    observe(Timing::signing, c.duration);
    const Snapshot d = difference(snapshot(), before);
    const HistogramValues& h = d.timings[static_cast<std::size_t>(Timing::signing)];
    EXPECT_EQ(h.count, 1u) << c.duration.count();
    EXPECT_EQ(h.buckets[c.bucket], 1u) << c.duration.count();
    // A negative duration adds 0 to the sum, so -5 can't wrap the unsigned total, while one past
    // the last bound still adds its full length.
    EXPECT_EQ(h.sumNs, static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.duration.count())));
  }
}

}  // namespace
}  // namespace sigproxy::metrics
