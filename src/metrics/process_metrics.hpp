#pragma once

#include <optional>

#include "metrics/exposition.hpp"

namespace sigproxy::metrics {

// The usual metrics of a process, read from /proc at each scrape.
struct ProcessStats {
  std::optional<double> cpuSeconds;  // user and system time
  std::optional<double> residentBytes;
  std::optional<double> virtualBytes;
  std::optional<double> openDescriptors;
  std::optional<double> maxDescriptors;    // the soft limit
  std::optional<double> startTimeSeconds;  // since the Unix epoch
};

ProcessStats readProcessStats();

// Adds the process_* families; a value that could not be read is left out.
void addProcessMetrics(Exposition& exposition, const ProcessStats& stats);

}  // namespace sigproxy::metrics
