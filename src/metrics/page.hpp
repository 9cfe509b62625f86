#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/metrics/counters.hpp"
#include "platform/metrics/process_metrics.hpp"

namespace sigproxy::metrics {

// What a scrape reads from the running parts besides the counters.
struct Gauges {
  std::size_t clientConnections = 0;
  std::size_t upstreamOpen = 0;
  std::size_t upstreamIdle = 0;
  std::size_t upstreamInFlight = 0;
  std::size_t upstreamMax = 0;
};

// The /metrics page.
std::string metricsPage(const Snapshot& counts, const Gauges& gauges, const ProcessStats& process);

}  // namespace sigproxy::metrics
