#include "log/log.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "log/writer.hpp"

namespace sigproxy::log {
namespace {

using namespace std::chrono_literals;

std::string contents(int fd) {
  std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  return text;
}

// A flush with nothing queued, while the writer sleeps, must not leave the writer deaf to the
// next line.
TEST(LogWriter, LinesAfterAFlushOfNothingStillGetWritten) {
  const int fd = ::memfd_create("log", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  setDescriptor(fd);
  std::this_thread::sleep_for(20ms);  // long enough for the writer to go to sleep
  flush();
  std::this_thread::sleep_for(20ms);
  write({"first", " line\n"});
  write({"second line\n"});
  // Flushed on a thread of its own, so a lost wake-up fails the test instead of hanging it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> flushed = done->get_future();
  std::thread([done] {
    flush();
    done->set_value();
  }).detach();
  ASSERT_EQ(flushed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(contents(fd), "first line\nsecond line\n");
  setDescriptor(STDOUT_FILENO);
  ::close(fd);
}

// Large lines travel in buffers of their own, small ones share one; the log keeps their order.
TEST(LogWriter, LargeAndSmallLinesKeepTheirOrder) {
  const int fd = ::memfd_create("log", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  setDescriptor(fd);
  const std::string body(100 * 1024, 'b');
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    const std::string small = "small " + std::to_string(i) + "\n";
    write({small});
    write({"body: ", body, "\n"});
    write({small});
    expected += small + "body: " + body + "\n" + small;
  }
  flush();
  EXPECT_EQ(contents(fd), expected);
  setDescriptor(STDOUT_FILENO);
  ::close(fd);
}

// Reads the pipe until `size` bytes have come.
std::string readExactly(int fd, std::size_t size) {
  std::string text;
  char chunk[65536];
  while (text.size() < size) {
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count <= 0) break;
    text.append(chunk, static_cast<std::size_t>(count));
  }
  return text;
}

// A coroutine that finds the queue full suspends; its loop goes on. Waiters are let in first
// come first served once the reader catches up, and every line arrives whole and in order.
TEST(LogWriter, AWriteThatFindsTheQueueFullSuspendsWhileItsLoopGoesOn) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  asio::io_context context;  // outlives the writer, which may still hold a waiter
  Writer writer(pipeFds[1], 1000);
  // More than the pipe holds: the writer thread blocks on it, as on a stalled reader.
  const std::string stuck(256 * 1024, 's');
  writer.write({stuck, "\n"});
  const std::string full(999, 'f');
  writer.write({full, "\n"});  // once the writer holds the first line, this fills the queue

  bool firstDone = false;
  bool secondDone = false;
  bool loopWentOn = false;
  const std::string_view first[] = {"first", " waiter\n"};
  const std::string_view second[] = {"second waiter\n"};
  asio::co_spawn(context, writer.asyncWrite(first), [&](std::exception_ptr) { firstDone = true; });
  asio::co_spawn(context, writer.asyncWrite(second),
                 [&](std::exception_ptr) { secondDone = true; });
  asio::post(context, [&] { loopWentOn = true; });
  context.poll();
  EXPECT_TRUE(loopWentOn);
  EXPECT_FALSE(firstDone);
  EXPECT_FALSE(secondDone);
  // The way without a coroutine neither waits nor goes ahead of those who wait.
  const std::string_view cutIn[] = {"cut in\n"};
  EXPECT_FALSE(writer.tryWrite(cutIn));

  const std::string expected =
      stuck + "\n" + full + "\nfirst waiter\nsecond waiter\nafter the waiters\n";
  std::string text;
  std::thread reader([&] { text = readExactly(pipeFds[0], expected.size()); });
  while (!(firstDone && secondDone) && context.run_one_for(std::chrono::seconds(10)) > 0) {
  }
  EXPECT_TRUE(firstDone && secondDone);
  const std::string_view after[] = {"after the ", "waiters\n"};
  EXPECT_TRUE(writer.tryWrite(after));
  writer.flush();
  reader.join();
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_TRUE(text == expected);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// Once the log is flushed for good, what was queued before is written and nothing queued after
// ever is: a coroutine that tries never goes on.
TEST(LogWriter, AfterTheFlushForGoodNoLineGoesInAndItsWriterNeverGoesOn) {
  const int fd = ::memfd_create("log", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  asio::io_context context;
  Writer writer(fd, 1 << 20);
  writer.write({"queued before\n"});
  writer.flushForGood();
  EXPECT_EQ(contents(fd), "queued before\n");

  bool done = false;
  const std::string_view late[] = {"queued after\n"};
  EXPECT_FALSE(writer.tryWrite(late));
  asio::co_spawn(context, writer.asyncWrite(late), [&](std::exception_ptr) { done = true; });
  context.poll();
  writer.flush();
  EXPECT_FALSE(done);
  EXPECT_EQ(contents(fd), "queued before\n");
  ::close(fd);
}

}  // namespace
}  // namespace sigproxy::log
