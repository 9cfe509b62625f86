#pragma once

#include <expected>
#include <string>

#include "signing/signer.hpp"

namespace sigproxy::signing {

// Signs a fixed hash with the signer, waiting for it, and returns the address the signature
// recovers to; an error when signing fails or the signature does not recover to the signer's
// key.
[[nodiscard]] std::expected<std::string, std::string> testSignature(const Signer& signer);

}  // namespace sigproxy::signing
