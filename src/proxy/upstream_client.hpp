#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "http/body_follower.hpp"
#include "http/reply.hpp"
#include "io/task.hpp"
#include "proxy/outgoing_request.hpp"
#include "proxy/upstream_failure.hpp"
#include "proxy/upstream_records.hpp"
#include "proxy/upstream_settings.hpp"

namespace sigproxy::proxy {

// The one HTTP/1.1 client of the process, shared by every worker loop. Holds the pool of
// connections to 127.0.0.1 at the upstream port. Its cleaners run on a thread of its own, started
// here and joined on destruction; every exchange must have finished before it is destroyed, and
// it must be destroyed before the event loops that used it (its idle connections stay
// registered with them).
class UpstreamClient {
 public:
  explicit UpstreamClient(std::int64_t upstreamPort, const UpstreamSettings& settings = {});
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // One exchange: clears `reply`, sends `request` and reads the answer into `reply`, with
  // further attempts where the attempt rules allow. Runs on the calling coroutine's executor.
  // When the exchange is cancelled, the connection in use is closed, not pooled. `follower`, when
  // given, sees the body of an answer with an announced length as it arrives (forgotten when
  // another attempt follows).
  io::Task<std::expected<void, UpstreamFailure>> exchange(const OutgoingRequest& request,
                                                          http::Reply& reply,
                                                          http::BodyFollower* follower = nullptr);

  // Whether the upstream accepts a connection now: one is opened, counted in the pool, and closed.
  io::Task<std::expected<void, UpstreamFailure>> probe();

  // The limits it keeps to: what the descriptor budget and the metrics' pool maximum read.
  [[nodiscard]] const UpstreamSettings& settings() const { return settings_; }
  // Connections to the upstream that are open (idle, busy or being opened) and idle right now.
  std::size_t openConnections() const { return records_.openConnections(); }
  std::size_t idleConnections() const { return records_.idleConnections(); }
  bool hasRecord() const { return records_.hasRecord(); }
  std::size_t exchangesInFlight() const { return records_.inFlight(); }

 private:
  const std::int64_t upstreamPort_;
  const UpstreamSettings settings_;
  UpstreamRecords records_;
};

}  // namespace sigproxy::proxy
