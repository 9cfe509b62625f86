#pragma once

#include <cstdint>
#include <string>

#include "http/error.hpp"
#include "metrics/counters.hpp"
#include "proxy/response_reader.hpp"

namespace sigproxy::proxy {

// A relay that failed: the text the caller is shown (the body of the 500) and the kind the
// metrics count it under, both set where the failure is made.
struct UpstreamFailure {
  metrics::RelayFailure kind;
  std::string text;

  http::Error error() const { return http::Error{text}; }
};

// The places a relay fails, each with its kind and its text (upstream_failure_text.hpp).
namespace upstream_failure {

UpstreamFailure noFreeConnection();
UpstreamFailure cancelled();
UpstreamFailure connectTimedOut();
UpstreamFailure invalidPort(std::int64_t port);
// Connecting failed with `errorNumber`.
UpstreamFailure dialFailed(std::int64_t port, int errorNumber);
// Sending the request failed other than by a reset (after which the answer is still read).
UpstreamFailure sendFailed(std::string systemText);
// The answer reader failed: its kind mapped to the metrics' kind, its text as it made it.
UpstreamFailure answerFailed(ResponseReader::FailureKind kind, std::string text);
// A complete answer that cannot be relayed: 101 Switching Protocols.
UpstreamFailure switchedProtocols();

}  // namespace upstream_failure

}  // namespace sigproxy::proxy
