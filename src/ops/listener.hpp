#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "io/task.hpp"
#include "metrics/page.hpp"
#include "ops/listen_address.hpp"
#include "transparency/log_writer.hpp"

namespace sigproxy::ops {

// Connections the listener serves at once; one more is accepted and closed at once.
inline constexpr std::size_t kMaxConnections = 64;
// The most descriptors the listener opens once it listens: its connections, the one accepted
// past the limit, a file of /proc read for a scrape, and the readiness check's connection to the
// upstream. The proxy's accept loop leaves room for them.
inline constexpr std::size_t kDescriptorsWhileServing = kMaxConnections + 3;
// Request heads up to this size; 431 beyond.
inline constexpr std::size_t kHeadLimit = 8192;

struct ListenerSources {
  // Read at each scrape, from the listener's thread.
  std::function<metrics::Gauges()> gauges;
  // Whether the upstream accepts a connection (why not, when it does not); run on the
  // listener's thread, at most once a second whatever the number of probes.
  std::function<io::Task<std::expected<void, std::string>>()> probeUpstream;
  // The key that signs, for the metrics page.
  metrics::SignerIdentity signer;
  // Why signing does not work, when the start-up self-check failed.
  std::optional<std::string> selfCheckFailure;
  // The transparency log when it is on: served under /log/, counted on the metrics page, and
  // readiness fails while it cannot make entries durable.
  const transparency::LogWriter* transparencyLog = nullptr;
};

// The operators' listener: GET /metrics, /healthz, /readyz and, with the transparency log on,
// /log/..., on a thread and an event loop of
// its own so that scrapes never run on the loops that relay. It writes nothing to the log.
class MetricsListener {
 public:
  explicit MetricsListener(ListenerSources sources);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Binds the address and starts serving; the error text when the address cannot be bound.
  std::expected<void, std::string> start(const ListenAddress& address);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sigproxy::ops
