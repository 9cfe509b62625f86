#pragma once

#include <cstdint>

namespace sigproxy::platform {

// The port the TCP socket `socketFd` is bound to; 0 if the system cannot say.
[[nodiscard]] std::uint16_t boundPort(int socketFd);

}  // namespace sigproxy::platform
