/*
 * Gathers at most the first eight non-empty pieces into one non-blocking sendmsg, so a short count
 * leaves the caller to send the rest.
 */
#include "io/socket_write.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace sigproxy::io {

std::size_t sendAtOnce(int fd, const asio::const_buffer* pieces, std::size_t count,
                       asio::error_code& error) {
  constexpr std::size_t kMaxPieces = 8;
  iovec vectors[kMaxPieces];
  std::size_t used = 0;
  for (std::size_t i = 0; i < count && used < kMaxPieces; ++i) {
    if (pieces[i].size() == 0) continue;
    vectors[used++] = iovec{const_cast<void*>(pieces[i].data()), pieces[i].size()};
  }
  if (used == 0) return 0;
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = used;
  for (;;) {
    // MSG_NOSIGNAL makes a connection the peer has closed come back as EPIPE instead of raising
    // SIGPIPE, which by default ends the process.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      error = asio::error_code(errno, asio::system_category());
    return 0;
  }
}

}  // namespace sigproxy::io
