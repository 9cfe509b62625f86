/*
 * Races one loopback connect against a timer and turns the result into an open socket or an
 * `UpstreamFailure` value.
 */
#include "proxy/upstream_connect.hpp"

#include <string>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "io/completion.hpp"
#include "io/task.hpp"

namespace sigproxy::proxy {

namespace {}  // namespace

io::Task<std::expected<asio::ip::tcp::socket, UpstreamFailure>> connectToUpstream(
    std::int64_t port, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  // Checked before the cast to `unsigned short` below, which would wrap 65536 to port 0.
  if (port < 0 || port > 65535) co_return std::unexpected(upstream_failure::invalidPort(port));

  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer deadline(executor, timeout);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                                         static_cast<unsigned short>(port));
  // Whichever finishes first cancels the other, and both have finished when this resumes.
  auto outcome =
      co_await (socket.async_connect(endpoint, io::kAsTuple) || deadline.async_wait(io::kAsTuple));
  // Index 1 is the timer. A refused connect arrives as an error value, not an exception, so it
  // wins the race at once as index 0.
  if (outcome.index() == 1) {
    co_return std::unexpected(upstream_failure::connectTimedOut());
  }
  const auto [error] = std::get<0>(outcome);
  if (error) {
    co_return std::unexpected(upstream_failure::dialFailed(port, error.value()));
  }
  // Only success moves the socket out; on the failing returns the local one is closed as it goes.
  co_return std::move(socket);
}

}  // namespace sigproxy::proxy
