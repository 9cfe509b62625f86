#include "io/recycled_blocks.hpp"

#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "io/task.hpp"

namespace sigproxy::io {
namespace {

// Many coroutines alive at once, each waiting on a timer, so their frames and operations come
// back to the runtime's store together once they end; `after` runs once all have ended.
void runCrowd(asio::io_context& loop, int count, int& finished, std::function<void()> after) {
  auto left = std::make_shared<int>(count);
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        loop,
        [&finished, left, after]() -> Task<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor,
                                   std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
          ++finished;
          if (--*left == 0) asio::post(co_await asio::this_coro::executor, after);
        },
        asio::detached);
  }
}

// What the store kept is freed, and the runtime goes on keeping and reusing blocks afterwards.
// The store belongs to the thread's run of the loop, so all of it happens within one run.
TEST(RecycledBlocks, DroppingFreesWhatTheStoreKeptAndLeavesItUsable) {
  constexpr int kCrowd = 400;
  asio::io_context loop;
  int finished = 0;
  std::size_t before = 0;
  std::size_t after = 0;
  runCrowd(loop, kCrowd, finished, [&] {
    before = mallinfo2().uordblks;
    dropRecycledBlocks();
    after = mallinfo2().uordblks;
    runCrowd(loop, kCrowd, finished, [] {});
  });
  loop.run();
  EXPECT_EQ(finished, 2 * kCrowd);
  // Allocators that keep no such figure (a sanitizer's) report none.
  if (before != 0) {
    EXPECT_GE(before - after, std::size_t{kCrowd} * 64);
  }
}

}  // namespace
}  // namespace sigproxy::io
