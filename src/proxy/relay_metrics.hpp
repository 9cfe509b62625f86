#pragma once

#include <expected>
#include <optional>
#include <string>

#include "http/reply.hpp"
#include "metrics/counters.hpp"
#include "proxy/upstream_failure.hpp"

namespace sigproxy::proxy {

// What signing one reply asked of the signer: whether it asked at all (a signature taken from the
// signature cache does not), and the text of the latest attempt's failure when one failed.
struct SigningAttempts {
  bool made = false;
  std::optional<std::string> failure;
};

// Counts the settled outcome of one relay: the bytes of a relayed body, or the kind of the
// failure. Called once the reply to be sent is decided, so an answer that is relayed as a
// failure (a 101) counts as that failure.
void countRelay(const std::expected<void, UpstreamFailure>& outcome, const http::Reply& reply);

// Counts how a relayed reply was signed, from its signature code and the attempts, and records
// the attempts for readiness. A signature from the cache is counted where it is taken, by the
// reply signer; it tells nothing about whether signing works now.
void countSigning(const http::Reply& signedReply, const SigningAttempts& attempts);

}  // namespace sigproxy::proxy
