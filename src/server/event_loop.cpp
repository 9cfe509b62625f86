#include "server/event_loop.hpp"

#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace sigproxy::server {

namespace {

constexpr auto kPauseAfterShortage = std::chrono::milliseconds(5);

}  // namespace

EventLoop::EventLoop() {
  // A socket and a timer object make the loop's reactor and timer queue, which later stay for
  // the loop's life; the objects themselves open nothing.
  const asio::ip::tcp::socket socket(context_);
  const asio::steady_timer timer(context_);
}

EventLoop::~EventLoop() {
  stop();
}

void EventLoop::stop() {
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

void EventLoop::start() {
  thread_ = std::thread([this] { run(); });
}

void EventLoop::run() {
  for (;;) {
    // The handler that threw is gone; the loop may be run again at once without a restart.
    try {
      context_.run();
      return;
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error& error) {
      if (!isResourceShortage(error.code())) throw;
    }
    std::this_thread::sleep_for(kPauseAfterShortage);
  }
}

bool isResourceShortage(const std::error_code& code) {
  if (code.category() != std::system_category() && code.category() != std::generic_category())
    return false;
  switch (code.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace sigproxy::server
