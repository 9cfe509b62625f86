#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "io/task.hpp"

namespace sigproxy::log {

// The process's log on standard output: one Writer (see log/writer.hpp), whose functions these
// are, each doing what the Writer's of the same name does. A call may queue several whole lines.
// A closed reader ends the process through the broken-pipe signal, as a log write should.
void write(std::initializer_list<std::string_view> pieces);
io::Task<void> asyncWrite(std::span<const std::string_view> pieces);
bool tryWrite(std::span<const std::string_view> pieces);
void flush();
void flushForGood();
// For tests.
void setDescriptor(int fd);

}  // namespace sigproxy::log
