#pragma once

#include <cstdint>
#include <expected>

#include <asio/awaitable.hpp>

#include "http/error.hpp"
#include "http/reply.hpp"
#include "proxy/outgoing_request.hpp"

namespace sigproxy::proxy {

// The one HTTP/1.1 client of the process, shared by every worker loop. Holds the pool of
// connections to 127.0.0.1 at the upstream port.
class UpstreamClient {
 public:
  explicit UpstreamClient(std::int64_t upstreamPort);
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // One exchange: clears `reply`, sends `request` and reads the answer into `reply`, with
  // further attempts where the attempt rules allow. Runs on the calling coroutine's executor.
  asio::awaitable<std::expected<void, http::Error>> exchange(const OutgoingRequest& request,
                                                             http::Reply& reply);
};

}  // namespace sigproxy::proxy
