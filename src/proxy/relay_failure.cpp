#include "proxy/relay_failure.hpp"

namespace sigproxy::proxy {

namespace {

// The texts below are the ones the upstream client and its response reader give.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

metrics::RelayFailure relayFailureKind(std::string_view text) {
  using metrics::RelayFailure;
  if (text == "no free connections available to host") return RelayFailure::noFreeConnection;
  if (text == "operation canceled") return RelayFailure::cancelled;
  if (text == "dialing to the given TCP address timed out") return RelayFailure::connectTimeout;
  if (startsWith(text, "dial tcp4 "))
    return endsWith(text, ": connection refused") ? RelayFailure::connectRefused
                                                  : RelayFailure::other;
  if (startsWith(text, "the server closed connection before returning the first response byte") ||
      text == "unexpected EOF" || contains(text, "connection reset by peer") ||
      contains(text, "broken pipe"))
    return RelayFailure::reset;
  if (startsWith(text, "error when reading response headers: ") || contains(text, "chunk") ||
      startsWith(text, "cannot parse "))
    return RelayFailure::malformed;
  return RelayFailure::other;
}

}  // namespace sigproxy::proxy
