#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sigproxy::startup {

// The variable that narrows the proxy's listener to one local IPv4 address.
inline constexpr std::string_view kListenAddressVariable = "SIGPROXY_LISTEN_ADDRESS";

// The host the proxy listens on, in host byte order: 0, every local address, when the variable
// is unset or empty; otherwise the address it gives, or the text of a fatal start-up error.
[[nodiscard]] std::expected<std::uint32_t, std::string> listenHost(
    std::optional<std::string_view> value);

// The same for this process's environment.
[[nodiscard]] std::expected<std::uint32_t, std::string> listenHostFromEnvironment();

}  // namespace sigproxy::startup
