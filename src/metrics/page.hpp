#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "metrics/counters.hpp"
#include "metrics/process_metrics.hpp"

namespace sigproxy::metrics {

// What a scrape reads from the running parts besides the counters.
struct Gauges {
  std::size_t clientConnections = 0;
  std::size_t upstreamOpen = 0;
  std::size_t upstreamIdle = 0;
  std::size_t upstreamInFlight = 0;
  std::size_t upstreamMax = 0;
};

// The key that signs: its address (EIP-55) and where it comes from ("key settings", "token").
// Beside it, the libraries that hash and sign, with their versions ("OpenSSL 3.5.1").
struct SignerIdentity {
  std::string address;
  std::string source;
  std::string hashLibrary;
  std::string signatureLibrary;
};

// The /metrics page.
std::string metricsPage(const Snapshot& counts, const Gauges& gauges, const ProcessStats& process,
                        const SignerIdentity& signer);

}  // namespace sigproxy::metrics
