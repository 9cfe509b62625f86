/*
 * Runs the same test signature as start-up loading, dropping the address and prefixing the error.
 */
#include "signing/self_check.hpp"

#include "signing/key_source.hpp"

namespace sigproxy::signing {

std::expected<void, std::string> signingSelfCheck(const Signer& signer) {
  auto address = testSignature(signer);
  if (!address) return std::unexpected("signing self-check failed: " + address.error());
  return {};
}

}  // namespace sigproxy::signing
