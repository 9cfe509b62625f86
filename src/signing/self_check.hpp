#pragma once

#include <expected>
#include <string>

#include "signing/signing_key.hpp"

namespace sigproxy::signing {

// Signs the hash of a fixed message with `key` and checks that the signature recovers the key's
// own public key (and so its address). The error is one line saying what went wrong.
std::expected<void, std::string> signingSelfCheck(const SigningKey& key);

}  // namespace sigproxy::signing
