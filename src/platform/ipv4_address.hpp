#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sigproxy::platform {

// An IPv4 address in dotted-quad form, "A.B.C.D", each part a decimal number of one to three
// digits up to 255; nothing else (no spaces, no port, no host name). Host byte order.
[[nodiscard]] std::optional<std::uint32_t> parseIpv4Address(std::string_view text);

// The dotted-quad text of an address in host byte order.
[[nodiscard]] std::string ipv4AddressText(std::uint32_t address);

}  // namespace sigproxy::platform
