#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sigproxy::ops {

// The variable that turns the metrics listener on; unset or empty leaves it off.
inline constexpr std::string_view kMetricsAddressVariable = "SIGPROXY_METRICS_ADDRESS";

struct ListenAddress {
  std::uint32_t host = 0;  // IPv4, host byte order; 0 is every local address
  std::uint16_t port = 0;
  std::string text;  // as given
};

// "A.B.C.D:PORT" or ":PORT" (every local address), the port 1 to 65535.
std::expected<ListenAddress, std::string> parseListenAddress(std::string_view text);

// The metrics listener's address from the environment: nothing when the variable is unset or
// empty, else the address or the text of a fatal start-up error.
std::expected<std::optional<ListenAddress>, std::string> metricsAddressFromEnvironment();

}  // namespace sigproxy::ops
