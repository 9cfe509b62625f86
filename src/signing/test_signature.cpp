/*
 * Runs one sign-and-recover round on an event loop of its own, blocking the caller until the
 * signer's coroutine is done. The public key is then recovered from the signature and compared
 * with the signer's, and only a match yields an address.
 */
#include "signing/test_signature.hpp"

#include <secp256k1_recovery.h>

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "signing/address.hpp"
#include "signing/context.hpp"

namespace sigproxy::signing {

std::expected<std::string, std::string> testSignature(const Signer& signer) {
  const Hash32 hash = signedMessageHash("sigproxy start-up signature");
  std::optional<SignResult> result;
  asio::io_context loop;
  asio::co_spawn(loop, signer.sign(hash), [&result](std::exception_ptr, SignResult signed_) {
    result = std::move(signed_);
  });
  // Blocks until the loop has no work left. The callback runs inside this call, so its reference
  // to the local `result` stays valid.
  loop.run();
  if (!result) return std::unexpected(std::string("the test signature did not finish"));
  if (!*result) return std::unexpected("the test signature failed: " + result->error());

  const secp256k1_context* context = signingContext();
  const Signature& signature = **result;
  secp256k1_ecdsa_recoverable_signature recoverable;
  secp256k1_pubkey recovered;
  // The chain stops at the first failure, so `recovered` is not compared unless recovery has
  // filled it.
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(context, &recoverable, signature.data(),
                                                          signature[64]) != 1 ||
      secp256k1_ecdsa_recover(context, &recovered, &recoverable, hash.data()) != 1 ||
      secp256k1_ec_pubkey_cmp(context, &recovered, &signer.publicKey()) != 0)
    return std::unexpected(std::string("the test signature does not recover the signer's key"));
  return checksummedAddress(recovered);
}

}  // namespace sigproxy::signing
