#include "io/resumer.hpp"

#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "io/task.hpp"

namespace sigproxy::io {
namespace {

// A Task handed to another thread goes on with that thread's value, on its own loop's thread;
// the loop keeps running while it waits, though nothing else is queued on it.
TEST(Resumer, ResumesOnTheTasksOwnLoopWithTheValueFromAnotherThread) {
  asio::io_context loop;
  std::thread helper;
  std::optional<std::string> got;
  std::thread::id resumedOn;
  auto waits = [&]() -> Task<void> {
    got = co_await suspendUntilResumed<std::string>([&](Resumer<std::string> resume) {
      helper = std::thread([resume = std::move(resume)]() mutable { resume("from the helper"); });
    });
    resumedOn = std::this_thread::get_id();
  };
  asio::co_spawn(loop, waits(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  loop.run();  // returns only once the Task has ended
  helper.join();
  EXPECT_EQ(got, "from the helper");
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

// Resumed at once, inside `start`, the Task still goes on only after `start` has returned.
TEST(Resumer, AResumeFromWithinStartWaitsForStartToReturn) {
  asio::io_context loop;
  bool startReturned = false;
  bool sawStartReturned = false;
  auto waits = [&]() -> Task<void> {
    co_await suspendUntilResumed<>([&](Resumer<> resume) {
      resume();
      startReturned = true;
    });
    sawStartReturned = startReturned;
  };
  asio::co_spawn(loop, waits(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  loop.run();
  EXPECT_TRUE(sawStartReturned);
}

// Tasks of two loops resumed together from another thread: each loop continues all of its own,
// in order and each with its value, from a single handler.
TEST(Resumer, ResumedTogetherEachLoopContinuesItsTasksFromOneHandler) {
  asio::io_context first;
  asio::io_context second;
  std::vector<Resumer<int>> resumers;
  std::vector<std::pair<int, asio::io_context*>> resumed;
  auto waits = [&](asio::io_context& loop) -> Task<void> {
    const int value = co_await suspendUntilResumed<int>(
        [&](Resumer<int> resume) { resumers.push_back(std::move(resume)); });
    resumed.emplace_back(value, &loop);
  };
  for (int i = 0; i < 5; ++i) {
    asio::io_context& loop = i % 2 == 0 ? first : second;
    asio::co_spawn(loop, waits(loop), [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    });
    loop.poll();
  }
  ASSERT_EQ(resumers.size(), 5u);
  std::thread([&] {
    resumeTogether(std::span(resumers),
                   [](std::size_t i) { return std::tuple<int>(static_cast<int>(i)); });
  }).join();
  EXPECT_EQ(first.run_one(), 1u);
  using Resumed = std::vector<std::pair<int, asio::io_context*>>;
  EXPECT_EQ(resumed, (Resumed{{0, &first}, {2, &first}, {4, &first}}));
  EXPECT_EQ(second.run_one(), 1u);
  EXPECT_EQ(resumed, (Resumed{{0, &first}, {2, &first}, {4, &first}, {1, &second}, {3, &second}}));
  first.run();
  second.run();
}

}  // namespace
}  // namespace sigproxy::io
