#include "log/log.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace sigproxy::log {

namespace {
std::atomic<int> logFd{STDOUT_FILENO};
// A write of a large line to a pipe may be split by the kernel; the lock keeps the rest of that
// line ahead of any other line.
std::mutex writeLock;
}  // namespace

void setDescriptor(int fd) {
  logFd.store(fd);
}

void write(std::initializer_list<std::string_view> pieces) {
  constexpr std::size_t kMaxPieces = 16;
  std::array<iovec, kMaxPieces> iov{};
  std::size_t count = 0;
  std::size_t total = 0;
  for (std::string_view piece : pieces) {
    if (piece.empty() || count == kMaxPieces) continue;
    iov[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    total += piece.size();
  }
  int fd = logFd.load(std::memory_order_relaxed);
  std::lock_guard lock(writeLock);
  iovec* next = iov.data();
  while (total > 0 && count > 0) {
    ssize_t n = ::writev(fd, next, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the outcome of a log write is not looked at
    }
    total -= static_cast<std::size_t>(n);
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

}  // namespace sigproxy::log
