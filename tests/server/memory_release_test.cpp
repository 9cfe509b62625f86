#include "server/memory_release.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace sigproxy::server {
namespace {

using namespace std::chrono_literals;

TEST(MemoryRelease, ReleasesOnceAfterEnoughConnectionsCloseAndNotWhileTheyOpen) {
  std::atomic<std::size_t> open{0};
  std::atomic<int> releases{0};
  {
    // The follow-up release is far off here; the next test has it.
    MemoryRelease release(
        open, 1000, [&] { ++releases; }, 2ms, 1'000'000);
    for (std::size_t count = 0; count <= 5000; count += 250) {
      open = count;
      std::this_thread::sleep_for(3ms);
    }
    open = 4100;  // fewer than a thousand gone
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(releases, 0);

    open = 3000;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (releases == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(releases, 1);
    // Measured again from where it released: staying put releases nothing more.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(releases, 1);
  }
}

TEST(MemoryRelease, AReleaseIsFollowedByOneMore) {
  std::atomic<std::size_t> open{2000};
  std::atomic<int> releases{0};
  MemoryRelease release(
      open, 1000, [&] { ++releases; }, 2ms, 5);
  std::this_thread::sleep_for(20ms);
  open = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (releases < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(releases, 2);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(releases, 2);
}

}  // namespace
}  // namespace sigproxy::server
