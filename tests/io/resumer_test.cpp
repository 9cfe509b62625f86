#include "io/resumer.hpp"

#include <optional>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace sigproxy::io
