#pragma once

#include <initializer_list>
#include <string_view>

namespace sigproxy::log {

// Writes the concatenation of `pieces` to the log (standard output) with one write call, so
// lines of concurrent requests interleave but never mix. Several whole lines may go in one call.
// A closed reader ends the process through the broken-pipe signal, as a log write should.
void write(std::initializer_list<std::string_view> pieces);

// Sends the log to another descriptor; for tests.
void setDescriptor(int fd);

}  // namespace sigproxy::log
