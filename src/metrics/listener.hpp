#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/error.hpp"
#include "io/task.hpp"
#include "metrics/listen_address.hpp"
#include "metrics/page.hpp"

namespace sigproxy::metrics {

struct ListenerSources {
  // Read at each scrape, from the listener's thread.
  std::function<Gauges()> gauges;
  // Whether the upstream accepts a connection; run on the listener's thread, at most once a
  // second whatever the number of probes.
  std::function<io::Task<std::expected<void, http::Error>>()> probeUpstream;
  // Why signing does not work, when the start-up self-check failed.
  std::optional<std::string> signingFailure;
};

// The operators' listener: GET /metrics, /healthz and /readyz, on a thread and an event loop of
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

}  // namespace sigproxy::metrics
