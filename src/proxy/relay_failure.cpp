/*
 * Folds the reader's failure kinds into reset, malformed or other; an orderly close before the
 * first byte, or one that cuts the body short, also counts as reset.
 */
#include "proxy/relay_failure.hpp"

namespace sigproxy::proxy {

metrics::RelayFailure relayFailureOf(ResponseReader::FailureKind kind) {
  using Kind = ResponseReader::FailureKind;
  using metrics::RelayFailure;
  switch (kind) {
    case Kind::closedBeforeFirstByte:
    case Kind::resetInHead:
    case Kind::bodyCutShort:
      return RelayFailure::reset;
    case Kind::headTooLarge:
    case Kind::malformedHead:
    case Kind::brokenChunked:
      return RelayFailure::malformed;
    case Kind::readError:
    case Kind::none:
      return RelayFailure::other;
  }
  return RelayFailure::other;
}

}  // namespace sigproxy::proxy
