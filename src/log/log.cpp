#include "log/log.hpp"

#include <unistd.h>

#include "io/task.hpp"
#include "log/writer.hpp"

namespace sigproxy::log {

namespace {

// Lines queued beyond this wait for room: the log must not grow memory without bound when the
// disk or the reader falls behind.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

Writer& writer() {
  static Writer instance(STDOUT_FILENO, kMaxQueuedBytes);
  return instance;
}

}  // namespace

void write(std::initializer_list<std::string_view> pieces) {
  writer().write(pieces);
}

io::Task<void> asyncWrite(std::span<const std::string_view> pieces) {
  return writer().asyncWrite(pieces);
}

bool tryWrite(std::span<const std::string_view> pieces) {
  return writer().tryWrite(pieces);
}

void flush() {
  writer().flush();
}

void flushForGood() {
  writer().flushForGood();
}

void setDescriptor(int fd) {
  writer().setDescriptor(fd);
}

}  // namespace sigproxy::log
