#pragma once

#include "metrics/counters.hpp"
#include "proxy/response_reader.hpp"

namespace sigproxy::proxy {

// The metrics' kind of a failure of the answer reader.
[[nodiscard]] metrics::RelayFailure relayFailureOf(ResponseReader::FailureKind kind);

}  // namespace sigproxy::proxy
