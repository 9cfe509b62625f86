#include "server/memory_release.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace sigproxy::server {
namespace {

// The intervals at which a schedule releases, given the count it sees at each and the bytes of
// large blocks freed during each (none where `freed` is shorter).
std::vector<std::size_t> releasesFor(ReleaseSchedule schedule,
                                     const std::vector<std::size_t>& counts,
                                     const std::vector<std::size_t>& freed = {}) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < counts.size(); ++i)
    if (schedule.releaseNow(counts[i], i < freed.size() ? freed[i] : 0)) at.push_back(i);
  return at;
}

TEST(ReleaseSchedule, ReleasesAfterAFallFromTheHighestCountThenOnceMoreLater) {
  const struct {
    const char* name;
    std::vector<std::size_t> counts;
    std::vector<std::size_t> releases;
  } cases[] = {
      {"rising never releases", {0, 1000, 2000, 5000, 9000}, {}},
      {"a fall short of the threshold", {5000, 4100, 4200, 4001}, {}},
      {"a fall of the threshold, then the follow-up", {5000, 4000, 4000, 4000, 4000}, {1, 4}},
      {"measured again from where it released", {5000, 3000, 2500, 2100, 2001, 2001}, {1, 4}},
      {"a second crowd", {3000, 0, 0, 0, 0, 4000, 2500, 2500, 2500, 2500}, {1, 4, 6, 9}},
      {"a new fall before the follow-up", {5000, 3000, 4000, 2900, 2900, 2900, 2900}, {1, 3, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(releasesFor(ReleaseSchedule(1000, 3, 64), c.counts), c.releases);
  }
}

// Connections that stay open do not hold back what their large bodies used.
TEST(ReleaseSchedule, ReleasesOnceLargeBlocksFreedAddUpOrStopComing) {
  const struct {
    const char* name;
    std::vector<std::size_t> freed;
    std::vector<std::size_t> releases;
  } cases[] = {
      {"nothing freed", {0, 0, 0, 0, 0, 0}, {}},
      {"a burst: at the threshold, then when it stops, then the follow-up",
       {40, 30, 10, 0, 0, 0, 0},
       {1, 3, 6}},
      {"one body, released the interval after", {8, 0, 0, 0, 0, 0}, {1, 4}},
      {"a steady trickle waits for the threshold", {20, 20, 20, 20, 20}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::size_t> steadyCount(c.freed.size(), 100);
    EXPECT_EQ(releasesFor(ReleaseSchedule(1000, 3, 64), steadyCount, c.freed), c.releases);
  }
}

}  // namespace
}  // namespace sigproxy::server
