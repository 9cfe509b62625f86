#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sigproxy::signing {

using Hash32 = std::array<std::uint8_t, 32>;

// Keccak-256 with Keccak's own padding (as Ethereum uses it), not FIPS 202 SHA3-256.
[[nodiscard]] Hash32 keccak256(std::string_view bytes);

// Keccak-256 of 0x19 "Ethereum Signed Message:" 0x0A, the body's length in decimal, the body.
// One pass over the body, which is not copied.
[[nodiscard]] Hash32 signedMessageHash(std::string_view body);

}  // namespace sigproxy::signing
