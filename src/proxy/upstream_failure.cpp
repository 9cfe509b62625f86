/*
 * Builds each `UpstreamFailure` by pairing a metrics kind with a text the failure owns, copied
 * from the shared constants or moved in from the caller.
 */
#include "proxy/upstream_failure.hpp"

#include <cerrno>
#include <utility>

#include "platform/system_error_text.hpp"
#include "proxy/relay_failure.hpp"
#include "proxy/upstream_failure_text.hpp"

namespace sigproxy::proxy::upstream_failure {

using metrics::RelayFailure;

UpstreamFailure noFreeConnection() {
  return {RelayFailure::noFreeConnection, std::string(upstream_text::kNoFreeConnections)};
}

UpstreamFailure cancelled() {
  return {RelayFailure::cancelled, std::string(upstream_text::kCancelled)};
}

UpstreamFailure connectTimedOut() {
  return {RelayFailure::connectTimeout, std::string(upstream_text::kConnectTimedOut)};
}

// Port 70000 gives "dial tcp4: address 70000: invalid port". The number is printed as received,
// before any narrowing.
UpstreamFailure invalidPort(std::int64_t port) {
  return {RelayFailure::other, std::string(upstream_text::kInvalidPortPrefix) +
                                   std::to_string(port) +
                                   std::string(upstream_text::kInvalidPortSuffix)};
}

UpstreamFailure dialFailed(std::int64_t port, int errorNumber) {
  return {errorNumber == ECONNREFUSED ? RelayFailure::connectRefused : RelayFailure::other,
          std::string(upstream_text::kDialPrefix) +
              std::string(upstream_text::kUpstreamHostPrefix) + std::to_string(port) +
              std::string(upstream_text::kConnectInfix) + platform::systemErrorText(errorNumber)};
}

UpstreamFailure sendFailed(std::string systemText) {
  return {RelayFailure::other, std::move(systemText)};
}

UpstreamFailure answerFailed(ResponseReader::FailureKind kind, std::string text) {
  // The text passes through unchanged; only the reader's kind is translated.
  return {relayFailureOf(kind), std::move(text)};
}

UpstreamFailure switchedProtocols() {
  return {RelayFailure::other, std::string(upstream_text::kSwitchedProtocolsNotRelayed)};
}

}  // namespace sigproxy::proxy::upstream_failure
