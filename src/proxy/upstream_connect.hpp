#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

#include <asio/ip/tcp.hpp>

#include "io/task.hpp"
#include "proxy/upstream_failure.hpp"

namespace sigproxy::proxy {

// Opens a TCP connection over IPv4 to 127.0.0.1 at `port` on the calling coroutine's executor:
// one connect attempt that must complete within `timeout`. The error texts are the ones the
// caller shows for a failed dial.
[[nodiscard]] io::Task<std::expected<asio::ip::tcp::socket, UpstreamFailure>> connectToUpstream(
    std::int64_t port, std::chrono::steady_clock::duration timeout);

}  // namespace sigproxy::proxy
