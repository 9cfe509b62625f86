#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sigproxy::startup {

// Opens a TCP listening socket on every local IPv4 address at `port` (0: the system picks one),
// with address reuse and the system's largest accept backlog. The caller owns the returned
// descriptor (close-on-exec, blocking). The error text is the whole failure as the
// listen-failure line shows it: "failed to listen: listen tcp4 :6000: bind: address already in
// use", or "failed to listen: listen tcp4: address 70000: invalid port" for a port outside
// 0..65535.
[[nodiscard]] std::expected<int, std::string> openListener(std::int64_t port);

// The accept backlog from the text of /proc/sys/net/core/somaxconn; 128 when the text is not a
// positive number.
[[nodiscard]] int backlogFromSomaxconn(std::string_view fileText);

// The fatal start-up error for an upstream port that is the port the proxy is bound to (0: not
// known), which would have every request relayed back to the proxy; nothing when they differ.
[[nodiscard]] std::optional<std::string> relayLoop(std::int64_t upstreamPort,
                                                   std::uint16_t listenPort);

// " app.Listen " and the error text, as one log line.
[[nodiscard]] std::string listenFailureLine(std::string_view errorText);

}  // namespace sigproxy::startup
