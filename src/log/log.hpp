#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "io/task.hpp"

namespace sigproxy::log {

// The log on standard output. Lines are queued and a background writer puts them out, each
// batch in one write call, so every line reaches the log whole and lines of concurrent requests
// interleave but never mix. Several whole lines may go in one call.
// A closed reader ends the process through the broken-pipe signal, as a log write should.

// Queues the concatenation of `pieces`; blocks the calling thread while the queue is full. For
// start-up and other threads that serve no connection.
void write(std::initializer_list<std::string_view> pieces);

// The same for request handling: while the queue is full the coroutine suspends and its event
// loop goes on. The pieces must stay valid until it completes. (They come as a named array:
// g++ 12 cannot build a braced list inside a co_await expression.)
io::Task<void> asyncWrite(std::span<const std::string_view> pieces);

// Queues the pieces if that needs no wait, else returns false with nothing queued; then
// asyncWrite does it. The common case so costs no coroutine frame:
//   if (!log::tryWrite(pieces)) co_await log::asyncWrite(pieces);
bool tryWrite(std::span<const std::string_view> pieces);

// Waits until everything queued so far has been written.
void flush();

// Closes the log for good and waits until everything queued before has been written. Whoever
// queues a line afterwards waits forever, so nothing that follows a log write (a signed reply
// going out) can happen without its lines having reached the log.
void flushForGood();

// Sends the log to another descriptor, after what is queued; for tests.
void setDescriptor(int fd);

}  // namespace sigproxy::log
