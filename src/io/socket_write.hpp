#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <tuple>

#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "io/completion.hpp"
#include "io/task.hpp"

namespace sigproxy::io {

// Sends what the socket takes right now, without waiting; returns the bytes sent. A full send
// buffer is no error (fewer bytes, or none, are sent).
std::size_t sendAtOnce(int fd, const asio::const_buffer* pieces, std::size_t count,
                       asio::error_code& error);

// Writes every byte of `pieces`, like asio::async_write, but tries the socket at once first:
// when it takes everything, as it usually does, the coroutine goes on without a trip through
// the event loop. The pieces must stay valid until this completes.
template <std::size_t N>
Task<std::tuple<asio::error_code, std::size_t>> writeToSocket(
    asio::ip::tcp::socket& socket, const std::array<asio::const_buffer, N>& pieces) {
  asio::error_code error;
  const std::size_t sent = sendAtOnce(socket.native_handle(), pieces.data(), N, error);
  if (error || sent == asio::buffer_size(pieces)) co_return std::tuple{error, sent};
  std::array<asio::const_buffer, N> rest = pieces;
  std::size_t skip = sent;
  for (asio::const_buffer& piece : rest) {
    const std::size_t cut = std::min(skip, piece.size());
    piece += cut;
    skip -= cut;
  }
  auto [restError, restSent] = co_await asio::async_write(socket, rest, kAsTuple);
  co_return std::tuple{restError, sent + restSent};
}

}  // namespace sigproxy::io
