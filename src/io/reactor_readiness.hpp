#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

namespace sigproxy::io {

// What the event loop's reactor already knows about a registered socket, read and set without a
// system call. The reactor keeps, for each socket, whether a receive may find something: it
// clears that when a receive comes back with less than it asked for (the socket was drained)
// and sets it again whenever the readiness set reports the socket readable, closed or failed.
// Its receives use it too: one that may find something is tried at once, one that may not waits
// for the socket's next readiness report without a try.
//
// With a runtime that keeps no such knowledge, every answer here is the cautious one: input may
// be waiting, and a socket taken over is registered the ordinary way.

// False only when the socket was drained by its last receive and the loop it is registered with
// has reported nothing for it since. Call on the loop the socket is registered with.
[[nodiscard]] bool mayHaveInput(asio::ip::tcp::socket& socket);

// Registers `fd`, an open TCP socket over IPv4 that another loop has let go of, with the loop of
// `executor`. The socket's non-blocking mode (`wasNonBlocking`: set while the other loop had it)
// is taken as it is instead of being set again by the first operation, and the first receive
// waits for the new loop's readiness report instead of trying at once: registering makes the
// readiness set look at the socket, so input already waiting is reported at that loop's next
// look just like input that comes later. mayHaveInput is false until then.
[[nodiscard]] asio::ip::tcp::socket adoptSocket(const asio::any_io_executor& executor, int fd,
                                                bool wasNonBlocking, asio::error_code& error);

}  // namespace sigproxy::io
