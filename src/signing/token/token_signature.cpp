#include "signing/token/token_signature.hpp"

#include <secp256k1_recovery.h>

#include <algorithm>

#include "signing/context.hpp"

namespace sigproxy::signing {

namespace {

constexpr std::uint8_t kOctetStringTag = 0x04;
constexpr std::size_t kUncompressedPointSize = 65;

}  // namespace

std::expected<secp256k1_pubkey, std::string> publicKeyFromEcPoint(
    std::span<const std::uint8_t> ecPoint) {
  std::span<const std::uint8_t> point = ecPoint;
  // A DER OCTET STRING of a point is tag 0x04, a one-byte length and the point; a bare
  // uncompressed point also begins with 0x04, but then its length byte would be x's first
  // byte, which matches the rest only by chance and then fails to parse below.
  if (point.size() >= 2 && point[0] == kOctetStringTag && point[1] == point.size() - 2)
    point = point.subspan(2);
  secp256k1_pubkey publicKey;
  if (point.empty() ||
      secp256k1_ec_pubkey_parse(signingContext(), &publicKey, point.data(), point.size()) != 1)
    return std::unexpected(std::string("the token's public key is not a secp256k1 point"));
  return publicKey;
}

std::vector<std::uint8_t> ecPointOf(const secp256k1_pubkey& publicKey) {
  std::vector<std::uint8_t> ecPoint(2 + kUncompressedPointSize);
  ecPoint[0] = kOctetStringTag;
  ecPoint[1] = kUncompressedPointSize;
  std::size_t size = kUncompressedPointSize;
  secp256k1_ec_pubkey_serialize(signingContext(), ecPoint.data() + 2, &size, &publicKey,
                                SECP256K1_EC_UNCOMPRESSED);
  return ecPoint;
}

std::expected<Signature, std::string> recoverableSignature(
    std::span<const std::uint8_t> tokenSignature, const Hash32& hash,
    const secp256k1_pubkey& publicKey) {
  const secp256k1_context* context = signingContext();
  if (tokenSignature.size() != 64)
    return std::unexpected("the token's signature is " + std::to_string(tokenSignature.size()) +
                           " bytes, not 64");
  secp256k1_ecdsa_signature plain;
  if (secp256k1_ecdsa_signature_parse_compact(context, &plain, tokenSignature.data()) != 1)
    return std::unexpected(std::string("the token's signature is out of range"));
  // Replacing s by n - s keeps the signature valid and mirrors R, so the recovery id found
  // below is the flipped one.
  secp256k1_ecdsa_signature lowS;
  secp256k1_ecdsa_signature_normalize(context, &lowS, &plain);
  Signature signature;
  secp256k1_ecdsa_signature_serialize_compact(context, signature.data(), &lowS);

  for (int recoveryId = 0; recoveryId < 4; ++recoveryId) {
    secp256k1_ecdsa_recoverable_signature recoverable;
    secp256k1_pubkey recovered;
    if (secp256k1_ecdsa_recoverable_signature_parse_compact(context, &recoverable, signature.data(),
                                                            recoveryId) == 1 &&
        secp256k1_ecdsa_recover(context, &recovered, &recoverable, hash.data()) == 1 &&
        secp256k1_ec_pubkey_cmp(context, &recovered, &publicKey) == 0) {
      signature[64] = static_cast<std::uint8_t>(recoveryId);
      return signature;
    }
  }
  return std::unexpected(std::string("the token's signature does not match its public key"));
}

}  // namespace sigproxy::signing
