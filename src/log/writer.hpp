#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "io/resumer.hpp"
#include "io/task.hpp"

namespace sigproxy::log {

// The queue between the threads that form log lines and the one thread that writes them to a
// descriptor. Each call queues whole lines and the writer puts each batch out in as few write
// calls as the system allows, so lines of concurrent requests interleave but never mix.
//
// The queue holds at most `capacity` bytes (a single larger call still goes in once the queue is
// empty): a reader that falls behind must not make memory grow without bound. Callers that find
// it full wait their turn, first come first served; a coroutine waits suspended, so its event
// loop goes on serving whatever has no line to write.
class Writer {
 public:
  Writer(int fd, std::size_t capacity);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues the concatenation of `pieces`, blocking the calling thread while the queue is full:
  // for start-up and other threads that serve no connection.
  void write(std::initializer_list<std::string_view> pieces);
  // The same for request handling: the coroutine suspends instead and its event loop goes on.
  // The pieces must stay valid until it completes. (They come as a named array: g++ 12 cannot
  // build a braced list inside a co_await expression.)
  io::Task<void> asyncWrite(std::span<const std::string_view> pieces);
  // Queues the pieces when there is room at once and nobody waits before them; false, and
  // nothing queued, otherwise. What a request does first, so that the common case costs no
  // coroutine frame:
  //   if (!log::tryWrite(pieces)) co_await log::asyncWrite(pieces);
  bool tryWrite(std::span<const std::string_view> pieces);

  // Waits until everything queued so far has been written.
  void flush();
  // Closes the queue for good, then waits until everything queued before has been written.
  // Every later call to queue lines waits forever, so whatever is to follow a line (a reply that
  // goes out once its lines are in the log) cannot happen without it.
  void flushForGood();

  // Sends the lines to come to another descriptor, after what is queued.
  void setDescriptor(int fd);

 private:
  // A coroutine waiting for room, resumed on its own executor.
  struct Waiting {
    std::size_t size;
    io::Resumer<> resume;
  };

  // Callers hold mutex_.
  bool fits(std::size_t size) const;
  bool mayQueueNow(std::size_t size) const;
  void queueLocked(std::span<const std::string_view> pieces, std::size_t size,
                   std::string& ownBuffer);
  // Moves the waiters that now fit, in order, from the queue of waiters to `resumed`, with their
  // room reserved.
  void admitWaiters(std::vector<io::Resumer<>>& resumed);

  // Completes once `size` bytes of room are reserved for the caller; never after the queue
  // closed for good.
  io::Task<void> roomFor(std::size_t size);
  // Unlocks, and wakes the writer if it sleeps.
  void wakeWriter(std::unique_lock<std::mutex>& lock);
  // Takes mutex_ for an event-loop thread or the writer: every holder keeps it for a copy of a
  // line at most, so a short spin nearly always gets it without sleeping in the kernel.
  void lockSoon(std::unique_lock<std::mutex>& lock);

  void run(std::stop_token stop);
  static void writeAll(int fd, const std::vector<std::string>& buffers);

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable queued_;    // the writer waits for lines
  std::condition_variable drained_;   // blocked callers wait for room, flush waits for the writer
  std::vector<std::string> pending_;  // whole lines, in order, in as few buffers as may be
  std::string spare_;                 // a shared buffer kept from an earlier batch
  bool sharedOpen_ = false;           // small lines may go on at the end of pending_.back()
  std::size_t queuedBytes_ = 0;
  std::size_t reservedBytes_ = 0;  // room promised to waiters resumed but not yet back
  std::deque<Waiting> waiters_;
  std::uint64_t appended_ = 0;  // calls queued so far
  std::uint64_t written_ = 0;   // calls written so far
  int fd_;
  bool closedForGood_ = false;
  bool writerIdle_ = false;  // the writer sleeps until woken
  // Last: starts after everything it reads, and is asked to stop and joined before any of it goes.
  std::jthread thread_;
};

}  // namespace sigproxy::log
