#include "proxy/relay_metrics.hpp"

#include "proxy/relay_failure.hpp"

namespace sigproxy::proxy {

void countExchange(const std::expected<void, http::Error>& outcome, const http::Reply& reply) {
  if (outcome) {
    metrics::add(metrics::Counter::relayedBodyBytes, reply.body.size());
  } else {
    metrics::countRelayFailure(relayFailureKind(outcome.error().text));
  }
}

}  // namespace sigproxy::proxy
