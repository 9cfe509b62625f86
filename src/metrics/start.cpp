/*
 * Connects the metrics listener to the running server and upstream client, runs the signing
 * self-check and starts the listener.
 */
#include "metrics/start.hpp"

#include "proxy/upstream_client.hpp"
#include "server/server.hpp"
#include "signing/self_check.hpp"

namespace sigproxy::metrics {

std::expected<std::unique_ptr<MetricsListener>, std::string> startMetricsListener(
    const ListenAddress& address, server::Server& server, proxy::UpstreamClient& upstream,
    const signing::Signer& signer) {
  ListenerSources sources;
  // Both objects are captured by reference and used from the listener's thread, so they must
  // outlive the listener.
  sources.gauges = [&server, &upstream] {
    return Gauges{
        .clientConnections = server.activeConnections().load(std::memory_order_relaxed),
        .upstreamOpen = upstream.openConnections(),
        .upstreamIdle = upstream.idleConnections(),
        .upstreamInFlight = upstream.exchangesInFlight(),
        .upstreamMax = upstream.settings().maxOpenConnections,
    };
  };
  sources.probeUpstream = [&upstream] { return upstream.probe(); };
  // A failed self-check does not stop the start: its text goes into the sources, before they are
  // moved away, and readiness reports it.
  if (auto checked = signing::signingSelfCheck(signer); !checked)
    sources.signingFailure = checked.error();
  auto listener = std::make_unique<MetricsListener>(std::move(sources));
  if (auto started = listener->start(address); !started) return std::unexpected(started.error());
  return listener;
}

}  // namespace sigproxy::metrics
