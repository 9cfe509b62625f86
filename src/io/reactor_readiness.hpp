#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

namespace sigproxy::io {

// What the event loop's reactor already knows about a registered socket, read and set without a
// system call. With a runtime that keeps no such knowledge, every answer here is the cautious
// one.

// Registers `fd`, an open TCP socket over IPv4 that another loop has let go of, with the loop of
// `executor`. The socket's non-blocking mode (`wasNonBlocking`: set while the other loop had it)
// is taken as it is instead of being set again by the first operation.
[[nodiscard]] asio::ip::tcp::socket adoptSocket(const asio::any_io_executor& executor, int fd,
                                                bool wasNonBlocking, asio::error_code& error);

}  // namespace sigproxy::io
