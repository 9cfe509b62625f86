#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sigproxy::startup {

// Opens a TCP listening socket at `port` (0: the system picks one) on the IPv4 address `host`
// (host byte order; 0: every local address), with address reuse and the system's largest accept
// backlog. The caller owns the returned descriptor (close-on-exec, blocking). The error text is
// the whole failure as the listen-failure line shows it: "failed to listen: listen tcp4 :6000:
// bind: address already in use" (with a host, "listen tcp4 127.0.0.1:6000: ..."), or "failed to
// listen: listen tcp4: address 70000: invalid port" for a port outside 0..65535.
[[nodiscard]] std::expected<int, std::string> openListener(std::int64_t port,
                                                           std::uint32_t host = 0);

// The accept backlog from the text of /proc/sys/net/core/somaxconn; 128 when the text is not a
// positive number.
[[nodiscard]] int backlogFromSomaxconn(std::string_view fileText);

// The fatal start-up error for an upstream port that is the port the proxy is bound to (0: not
// known) on an address the upstream's 127.0.0.1 reaches (`listenHost` 0 or 127.0.0.1), which
// would have every request relayed back to the proxy; nothing otherwise.
[[nodiscard]] std::optional<std::string> relayLoop(std::int64_t upstreamPort,
                                                   std::uint16_t listenPort,
                                                   std::uint32_t listenHost = 0);

// " app.Listen " and the error text, as one log line.
[[nodiscard]] std::string listenFailureLine(std::string_view errorText);

}  // namespace sigproxy::startup
