#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

namespace sigproxy::io {

// What the event loop's reactor already knows about a registered socket, read and set without a
// system call. The reactor keeps, for each socket, whether a receive may find something: it sets
// that whenever its readiness set reports the socket readable, closed or failed, and its
// receives use it: one that may find something is tried at once, one that may not waits for
// the socket's next readiness report without a try. The reactor itself never learns that a
// socket was drained; the functions below tell it.
//
// With a runtime that keeps no such knowledge, every answer here is the cautious one: input may
// be waiting, and a socket taken over is registered the ordinary way.

// False only when the socket was marked drained, or adopted, and the loop it is registered with
// has reported nothing for it since. Call on the loop the socket is registered with.
[[nodiscard]] bool mayHaveInput(asio::ip::tcp::socket& socket);

// Tells the reactor that the socket holds no input it has already reported: a peek has just
// found nothing (not even a close), or a receive that waited for a report showing bytes only
// came back short (see lastReportWasBytesOnly), and the loop has not looked at its readiness set
// since. Its
// next receive then waits for the next report instead of trying at once. A receive that comes
// back short is no such proof by itself: a close that came with the bytes stays behind them and
// is not reported again, so marking after one could leave a receive waiting for good.
void markDrained(asio::ip::tcp::socket& socket);

// Makes the socket's readiness reports show a close by the peer as such (one system call, for
// the socket's life on this loop): a report then tells a close that came with the last bytes
// apart from bytes alone.
void reportPeerClose(asio::ip::tcp::socket& socket);

// Whether the loop's last readiness report for the socket, the one the receive that just
// completed straight after it waited for, showed no close and no error. After such a report a
// receive that comes back short has drained the socket, close included: what comes later is
// reported again. Only meaningful once reportPeerClose was called; false before, and false with a
// runtime that keeps no such knowledge.
[[nodiscard]] bool lastReportWasBytesOnly(asio::ip::tcp::socket& socket);

// Registers `fd`, an open TCP socket over IPv4 that another loop has used (and may still have
// registered), with the loop of `executor`. The socket's non-blocking mode (`wasNonBlocking`: set
// while the other loop had it) is taken as it is instead of being set again by the first
// operation, and the first receive waits for the new loop's readiness report instead of trying at
// once: registering makes the readiness set look at the socket, so input already waiting is
// reported at that loop's next look just like input that comes later. mayHaveInput is false
// until then.
[[nodiscard]] asio::ip::tcp::socket adoptSocket(const asio::any_io_executor& executor, int fd,
                                                bool wasNonBlocking, asio::error_code& error);

}  // namespace sigproxy::io
