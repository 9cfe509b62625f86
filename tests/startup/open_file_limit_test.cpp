/*
 * Checks that raiseOpenFileLimit lifts the soft limit to the hard limit, leaves the hard limit
 * unchanged and never lowers the soft one.
 */
#include "startup/open_file_limit.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace sigproxy::startup {
namespace {

TEST(OpenFileLimit, SoftLimitReachesTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(raiseOpenFileLimit().has_value());
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // With an unlimited hard limit, only the not-lowered check applies.
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
}

}  // namespace
}  // namespace sigproxy::startup
