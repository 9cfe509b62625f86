#pragma once

#include <cstdint>
#include <span>

namespace sigproxy::keytool {

// Fills `out` from the kernel's random source; ends the process when it cannot.
void fillRandom(std::span<std::uint8_t> out);

}  // namespace sigproxy::keytool
