#pragma once

#include <system_error>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace sigproxy::server {

// An event loop for a thread of its own. Everything the loop needs to serve sockets and timers
// (its readiness set, its wake-up and timer descriptors) is made when it is constructed, at
// start-up: nothing that can run out of descriptors is made later, on whichever thread first
// hands it a socket. Construction throws std::system_error when those cannot be made.
class EventLoop {
 public:
  EventLoop();
  // Stops the loop and joins its thread.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs the loop on a new thread until it is destroyed. A handler that throws because
  // descriptors or memory ran out does not end the process: the loop goes on with the next
  // handler after a short pause. Any other exception is a programming error and propagates.
  void start();

  // Stops the loop and joins its thread; what is still queued on it is destroyed with it.
  void stop();

  asio::io_context& context() { return context_; }

 private:
  void run();

  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(context_);
  std::thread thread_;
};

// Whether `code` (of a std::system_error a handler threw) means descriptors or memory ran out.
bool isResourceShortage(const std::error_code& code);

}  // namespace sigproxy::server
