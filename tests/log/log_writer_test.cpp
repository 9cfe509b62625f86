#include "log/log.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sigproxy::log
