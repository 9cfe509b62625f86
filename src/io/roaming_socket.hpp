#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>
#include <vector>

namespace sigproxy::io {

// A connected socket that any event loop may use in turn, registered with the readiness set of
// each loop that has used it once, for the socket's life. Handing it to another loop then costs
// no system call: the first visit to a loop registers it there, later visits find it registered.
// Every loop it is registered with hears of its readiness while it is open; a loop that is not
// using it notes what it heard and does nothing more.
//
// One thread at a time holds it: whoever uses it on a loop does so from that loop's thread, and
// closing it (or letting it go) may happen on any thread once no operation is outstanding on it.
class RoamingSocket {
 public:
  // `opened` is registered with the loop it was opened on; it becomes the first registration.
  explicit RoamingSocket(asio::ip::tcp::socket opened);
  RoamingSocket(RoamingSocket&& other) noexcept = default;
  RoamingSocket& operator=(RoamingSocket&& other) noexcept;
  // Closes the socket if it is still open.
  ~RoamingSocket();

  // The socket as registered with the loop of `executor`, registered on the first visit. A
  // socket registered there by this call waits for that loop's readiness report before its first
  // receive, as one newly adopted does (io/reactor_readiness.hpp). On failure the socket is left
  // as it was and `error` says why.
  asio::ip::tcp::socket* on(const asio::any_io_executor& executor, asio::error_code& error);

  // Out of every readiness set, then closed.
  void close();

 private:
  // One registration a loop that used it; the first one owns the descriptor's non-blocking mode
  // as set when it was opened.
  std::vector<asio::ip::tcp::socket> registrations_;
};

}  // namespace sigproxy::io
