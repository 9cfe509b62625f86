#include "signing/self_check.hpp"

#include <secp256k1_recovery.h>

#include <array>
#include <cstdint>

#include "signing/context.hpp"
#include "signing/keccak.hpp"

namespace sigproxy::signing {

namespace {

std::array<std::uint8_t, 33> compressed(const secp256k1_pubkey& key) {
  std::array<std::uint8_t, 33> bytes{};
  std::size_t size = bytes.size();
  secp256k1_ec_pubkey_serialize(signingContext(), bytes.data(), &size, &key,
                                SECP256K1_EC_COMPRESSED);
  return bytes;
}

}  // namespace

std::expected<void, std::string> signingSelfCheck(const SigningKey& key) {
  const Hash32 hash = signedMessageHash("sigproxy signing self-check");
  auto signature = signHash(hash, key);
  if (!signature) return std::unexpected("signing self-check failed: " + signature.error());
  const secp256k1_context* context = signingContext();
  secp256k1_ecdsa_recoverable_signature recoverable;
  secp256k1_pubkey recovered;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(context, &recoverable, signature->data(),
                                                          (*signature)[64]) != 1 ||
      secp256k1_ecdsa_recover(context, &recovered, &recoverable, hash.data()) != 1)
    return std::unexpected(std::string("signing self-check failed: the signature recovers no key"));
  if (compressed(recovered) != compressed(key.publicKey()))
    return std::unexpected(
        std::string("signing self-check failed: the signature recovers another address"));
  return {};
}

}  // namespace sigproxy::signing
