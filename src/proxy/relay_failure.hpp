#pragma once

#include <string_view>

#include "platform/metrics/counters.hpp"

namespace sigproxy::proxy {

// The kind of a failed exchange, from the text the caller is shown.
[[nodiscard]] metrics::RelayFailure relayFailureKind(std::string_view errorText);

}  // namespace sigproxy::proxy
