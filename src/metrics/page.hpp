#pragma once

#include <cstddef>
#include <functional>
#include <span>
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
  std::string hashLibrary = {};
  std::string signatureLibrary = {};
  // With the transparency log on: its origin and the checkpoint key's verifier text.
  std::string logOrigin = {};
  std::string logKey = {};
};

// The transparency log's figures, when it is on.
struct TransparencyFigures {
  std::uint64_t entriesAppended = 0;
  std::uint64_t checkpointsPublished = 0;
  std::uint64_t durableSize = 0;
  std::uint64_t publishedSize = 0;
  std::uint64_t appendFailures = 0;
  std::span<const std::uint64_t> groupCommitBounds;   // entries; one bucket more than bounds
  std::span<const std::uint64_t> groupCommitBuckets;  // not cumulative
  std::uint64_t groupCommitEntries = 0;
  std::span<const std::uint64_t> syncBoundsNs;
  std::span<const std::uint64_t> syncBuckets;
  std::uint64_t syncNs = 0;
};

// The /metrics page.
std::string metricsPage(const Snapshot& counts, const Gauges& gauges, const ProcessStats& process,
                        const SignerIdentity& signer,
                        const TransparencyFigures* transparency = nullptr);

}  // namespace sigproxy::metrics
