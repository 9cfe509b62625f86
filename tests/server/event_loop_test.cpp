#include "server/event_loop.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <new>
#include <system_error>

#include <asio/post.hpp>

namespace sigproxy::server {
namespace {

// A handler that throws for want of memory or descriptors costs only itself: the loop's thread
// goes on with the next handler.
TEST(EventLoop, GoesOnAfterAHandlerRunsOutOfResources) {
  EventLoop loop;
  loop.start();
  std::promise<void> reached;
  asio::post(loop.context(), [] { throw std::bad_alloc(); });
  asio::post(loop.context(),
             [] { throw std::system_error(EMFILE, std::system_category(), "eventfd"); });
  asio::post(loop.context(), [&reached] { reached.set_value(); });
  EXPECT_EQ(reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(EventLoop, ShortagesAreTheResourceErrorsOnly) {
  for (int shortage : {EMFILE, ENFILE, ENOBUFS, ENOMEM})
    EXPECT_TRUE(isResourceShortage(std::error_code(shortage, std::system_category()))) << shortage;
  for (int other : {EBADF, EINVAL, ECONNRESET})
    EXPECT_FALSE(isResourceShortage(std::error_code(other, std::system_category()))) << other;
  EXPECT_FALSE(isResourceShortage(std::make_error_code(std::future_errc::no_state)));
}

}  // namespace
}  // namespace sigproxy::server
