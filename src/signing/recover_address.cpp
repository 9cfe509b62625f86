/*
 * Turns a recoverable signature and a hash into the signer's checksummed address, with a separate
 * error text for each check that fails.
 */
#include "signing/recover_address.hpp"

#include <secp256k1_recovery.h>

#include "signing/address.hpp"
#include "signing/context.hpp"

namespace sigproxy::signing {

std::expected<std::string, std::string> recoverAddress(std::string_view which,
                                                       std::span<const std::uint8_t, 65> signature,
                                                       const Hash32& hash) {
  // Must precede the parse: libsecp256k1 reports a recovery id above 3 through the
  // illegal-argument callback, which here ends the process.
  if (signature[64] > 3)
    return std::unexpected("malformed " + std::string(which) +
                           ": expected 130 hex digits, r, s and v 0 or 1");
  const secp256k1_context* context = signingContext();
  secp256k1_ecdsa_recoverable_signature recoverable;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(context, &recoverable, signature.data(),
                                                          signature[64]) != 1)
    return std::unexpected("malformed " + std::string(which) + ": r or s out of range");
  // The proxy always sends the low s of the two valid ones; a high s was not made by it.
  secp256k1_ecdsa_signature plain;
  secp256k1_ecdsa_recoverable_signature_convert(context, &plain, &recoverable);
  // Returns 1 when s was high; the null output asks for the answer alone, and recovery below uses
  // the unconverted signature.
  if (secp256k1_ecdsa_signature_normalize(context, nullptr, &plain) == 1)
    return std::unexpected("malformed " + std::string(which) +
                           ": s is in the upper half of the order");
  secp256k1_pubkey signer;
  // Success shows only that some key fits: another hash usually recovers another address, so the
  // caller has to compare it.
  if (secp256k1_ecdsa_recover(context, &signer, &recoverable, hash.data()) != 1)
    return std::unexpected("the " + std::string(which) + " does not recover a public key");
  return checksummedAddress(signer);
}

}  // namespace sigproxy::signing
