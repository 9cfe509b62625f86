#pragma once

#include <expected>
#include <string>

#include "signing/signer.hpp"

namespace sigproxy::signing {

// Signs the hash of a fixed message with `signer`, waiting for it, and checks that the signature
// recovers the signer's own public key (and so its address). The error is one line saying what
// went wrong.
[[nodiscard]] std::expected<void, std::string> signingSelfCheck(const Signer& signer);

}  // namespace sigproxy::signing
