// The readiness check of the upstream: whether it accepts a connection now.

#include "io/task.hpp"
#include "proxy/upstream_client.hpp"
#include "proxy/upstream_connect.hpp"

namespace sigproxy::proxy {

// The connection is counted in the pool like any other while it is opened, so the check never
// goes past the pool's limit, and it is closed as soon as the connect has finished. It takes no
// idle connection: one left from before may stay open after the upstream has stopped listening.
io::Task<std::expected<void, UpstreamFailure>> UpstreamClient::probe() {
  const UpstreamRecords::InFlight inFlight = records_.enter();
  ConnectionPool& pool = inFlight.pool();
  // A pool whose every place is taken holds connections the upstream has accepted.
  if (!pool.countOne()) co_return std::expected<void, UpstreamFailure>{};
  auto socket = co_await connectToUpstream(upstreamPort_, settings_.connectTimeout);
  if (socket) {
    asio::error_code ignored;
    socket->close(ignored);
  }
  pool.forget();
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return std::expected<void, UpstreamFailure>{};
}

}  // namespace sigproxy::proxy
