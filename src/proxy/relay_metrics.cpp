/*
 * Turns the outcome of a relay and of its signing into metric updates. The failed-signing counter
 * follows the code found in the reply, while readiness follows the attempts alone, so one reply
 * can move them differently.
 */
#include "proxy/relay_metrics.hpp"

#include <ranges>

#include "http/signature_headers.hpp"
#include "metrics/signing_health.hpp"

namespace sigproxy::proxy {

namespace {

// The signature headers are the reply's last ones.
bool signingFailed(const http::Reply& reply) {
  // A reply without the code header does not count as failed.
  for (const http::Header& header : std::views::reverse(reply.headers))
    if (header.name == http::kSignatureCodeHeader) return header.value != "200";
  return false;
}

}  // namespace

void countRelay(const std::expected<void, UpstreamFailure>& outcome, const http::Reply& reply) {
  if (outcome) {
    metrics::add(metrics::Counter::relayedBodyBytes, reply.body.size());
  } else {
    metrics::countRelayFailure(outcome.error().kind);
  }
}

void countSigning(const http::Reply& signedReply, const SigningAttempts& attempts) {
  if (signingFailed(signedReply)) {
    metrics::add(metrics::Counter::signingFailed);
  } else if (attempts.made) {
    metrics::add(metrics::Counter::signed_);
  }
  // With neither a failure nor an attempt, readiness stays as it was.
  if (attempts.failure) {
    metrics::signingHealth().recordFailure(*attempts.failure);
  } else if (attempts.made) {
    metrics::signingHealth().recordSuccess();
  }
}

}  // namespace sigproxy::proxy
