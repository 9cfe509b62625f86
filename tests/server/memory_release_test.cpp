#include "server/memory_release.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace sigproxy::server {
namespace {

// The intervals at which a schedule releases, given the count it sees at each.
std::vector<std::size_t> releasesFor(ReleaseSchedule schedule,
                                     const std::vector<std::size_t>& counts) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < counts.size(); ++i)
    if (schedule.releaseNow(counts[i])) at.push_back(i);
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
    EXPECT_EQ(releasesFor(ReleaseSchedule(1000, 3), c.counts), c.releases);
  }
}

}  // namespace
}  // namespace sigproxy::server
