#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "signing/keccak.hpp"

namespace sigproxy::signing {

// The checksummed address a 65-byte signature r || s || v (v raw 0 or 1) recovers to for `hash`,
// or what is wrong with it. Only the low s the proxy sends is taken. `which` names the signature in
// the texts ("malformed <which>: ...", "the <which> does not recover a public key").
std::expected<std::string, std::string> recoverAddress(std::string_view which,
                                                       std::span<const std::uint8_t, 65> signature,
                                                       const Hash32& hash);

}  // namespace sigproxy::signing
