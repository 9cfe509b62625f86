#pragma once

#include <cstdint>
#include <expected>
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

// The port `listenerFd` is bound to; 0 if the system cannot say.
[[nodiscard]] std::uint16_t boundPort(int listenerFd);

// The accept backlog from the text of /proc/sys/net/core/somaxconn; 128 when the text is not a
// positive number.
[[nodiscard]] int backlogFromSomaxconn(std::string_view fileText);

// " app.Listen " and the error text, as one log line.
[[nodiscard]] std::string listenFailureLine(std::string_view errorText);

}  // namespace sigproxy::startup
