#pragma once

#include <expected>

#include "http/error.hpp"
#include "http/reply.hpp"
#include "platform/metrics/counters.hpp"

namespace sigproxy::proxy {

// Counts the outcome of one exchange: the bytes of a relayed body, or the kind of the failure.
void countExchange(const std::expected<void, http::Error>& outcome, const http::Reply& reply);

}  // namespace sigproxy::proxy
