#include "proxy/upstream_connect.hpp"

#include <string>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace sigproxy::proxy {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<std::expected<asio::ip::tcp::socket, UpstreamFailure>> connectToUpstream(
    std::int64_t port, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (port < 0 || port > 65535) co_return std::unexpected(upstream_failure::invalidPort(port));

  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer deadline(executor, timeout);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                                         static_cast<unsigned short>(port));
  // Whichever finishes first cancels the other, and both have finished when this resumes.
  auto outcome =
      co_await (socket.async_connect(endpoint, kAsTuple) || deadline.async_wait(kAsTuple));
  if (outcome.index() == 1) {
    co_return std::unexpected(upstream_failure::connectTimedOut());
  }
  const auto [error] = std::get<0>(outcome);
  if (error) {
    co_return std::unexpected(upstream_failure::dialFailed(port, error.value()));
  }
  co_return std::move(socket);
}

}  // namespace sigproxy::proxy
