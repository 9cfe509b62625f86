#pragma once

#include <initializer_list>
#include <string_view>

namespace sigproxy::log {

// Queues the concatenation of `pieces` for the log (standard output). A background writer
// drains the queue, each batch in one write call, so every line reaches the log whole and lines
// of concurrent requests interleave but never mix; request threads never wait on the disk
// unless the queue is full. Several whole lines may go in one call.
// A closed reader ends the process through the broken-pipe signal, as a log write should.
void write(std::initializer_list<std::string_view> pieces);

// Waits until everything queued so far has been written.
void flush();

// Sends the log to another descriptor, after what is queued; for tests.
void setDescriptor(int fd);

}  // namespace sigproxy::log
