#pragma once

// What a token gives (its public key, its signatures) turned into what replies carry.

#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "signing/keccak.hpp"
#include "signing/signing_key.hpp"

namespace sigproxy::signing {

// CKA_EC_PARAMS of a secp256k1 key: the DER object identifier 1.3.132.0.10.
inline constexpr std::array<std::uint8_t, 7> kSecp256k1Params = {0x06, 0x05, 0x2B, 0x81,
                                                                 0x04, 0x00, 0x0A};

// Reads CKA_EC_POINT: the point in a DER OCTET STRING, as the standard has it, or the bare
// point, as some tokens return it; uncompressed or compressed.
[[nodiscard]] std::expected<secp256k1_pubkey, std::string> publicKeyFromEcPoint(
    std::span<const std::uint8_t> ecPoint);

// CKA_EC_POINT for a key stored in a token: the uncompressed point in a DER OCTET STRING.
std::vector<std::uint8_t> ecPointOf(const secp256k1_pubkey& publicKey);

// A token's ECDSA signature (r and s, 32 bytes each) of `hash` as the 65 bytes replies carry:
// s moved into the lower half of the order when the token drew a high one, and the recovery id
// the one that recovers `publicKey`. A token draws its own nonce, so the same hash signs
// differently each time.
[[nodiscard]] std::expected<Signature, std::string> recoverableSignature(
    std::span<const std::uint8_t> tokenSignature, const Hash32& hash,
    const secp256k1_pubkey& publicKey);

}  // namespace sigproxy::signing
