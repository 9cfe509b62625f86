#include "proxy/relay_failure.hpp"

#include "proxy/upstream_failure_text.hpp"

namespace sigproxy::proxy {

metrics::RelayFailure relayFailureKind(std::string_view text) {
  using metrics::RelayFailure;
  namespace t = upstream_text;
  if (text == t::kNoFreeConnections) return RelayFailure::noFreeConnection;
  if (text == t::kCancelled) return RelayFailure::cancelled;
  if (text == t::kConnectTimedOut) return RelayFailure::connectTimeout;
  if (text.starts_with(t::kDialPrefix))
    return text.ends_with(t::kConnectionRefusedSuffix) ? RelayFailure::connectRefused
                                                       : RelayFailure::other;
  if (text.starts_with(t::kClosedBeforeFirstByteStart) || text == t::kUnexpectedEof ||
      text.contains(t::kConnectionReset) || text.contains(t::kBrokenPipe))
    return RelayFailure::reset;
  if (text.starts_with(t::kHeadErrorPrefix) || text.contains(t::kChunkWord) ||
      text.starts_with(t::kCannotParsePrefix))
    return RelayFailure::malformed;
  return RelayFailure::other;
}

}  // namespace sigproxy::proxy
