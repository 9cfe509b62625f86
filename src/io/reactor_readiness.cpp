#include "io/reactor_readiness.hpp"

#include <asio/detail/socket_ops.hpp>

// Asio keeps the reactor's knowledge of a socket in its own implementation types; reading it
// here, behind this seam, is what lets the rest of the system ask the loop instead of the kernel.
#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#define SIGPROXY_REACTOR_KNOWLEDGE 1
#endif

namespace sigproxy::io {

namespace {

using asio::ip::tcp;

#if defined(SIGPROXY_REACTOR_KNOWLEDGE)

// The socket's implementation is a protected member of the runtime's socket class: a class
// derived from it may name it, and the member pointer so named applies to any such socket.
struct SocketInternals : tcp::socket {
  static auto& of(tcp::socket& socket) {
    return (socket.*&SocketInternals::impl_).get_implementation();
  }
};

#endif

}  // namespace

tcp::socket adoptSocket(const asio::any_io_executor& executor, int fd, bool wasNonBlocking,
                        asio::error_code& error) {
  tcp::socket socket(executor);
  socket.assign(tcp::v4(), fd, error);
  if (error) return socket;
#if defined(SIGPROXY_REACTOR_KNOWLEDGE)
  if (wasNonBlocking)
    SocketInternals::of(socket).state_ |= asio::detail::socket_ops::internal_non_blocking;
#else
  (void)wasNonBlocking;
#endif
  return socket;
}

}  // namespace sigproxy::io
