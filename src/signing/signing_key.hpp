#pragma once

#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "signing/secret.hpp"

namespace sigproxy::signing {

// r (32 bytes, big-endian), s (32 bytes, big-endian, low half of the order), v (raw 0 or 1).
using Signature = std::array<std::uint8_t, 65>;

// A secp256k1 private scalar 1 <= d < n and its public key. Made only by parseSigningKey; the
// scalar lives in wiped-on-destruction storage, and there is no way to print it.
class SigningKey {
 public:
  SigningKey(SigningKey&&) noexcept = default;
  SigningKey& operator=(SigningKey&&) noexcept = default;

  // The 32 big-endian bytes of d.
  std::span<const std::uint8_t, 32> scalar() const {
    return std::span<const std::uint8_t, 32>(scalar_.data(), 32);
  }
  const secp256k1_pubkey& publicKey() const { return publicKey_; }

 private:
  friend std::expected<SigningKey, std::string> parseSigningKey(std::string_view keyText);
  SigningKey(SecretBytes scalar, const secp256k1_pubkey& publicKey)
      : scalar_(std::move(scalar)), publicKey_(publicKey) {}

  SecretBytes scalar_;
  secp256k1_pubkey publicKey_;
};

void PrintTo(const SigningKey& key, std::ostream* out);

// Parses 64 hex characters into a key. The texts name no character of the key text:
// "invalid hex character in private key", "invalid hex data for private key",
// "invalid length, need 256 bits", "invalid private key, >=N",
// "invalid private key, zero or negative", "invalid private key".
[[nodiscard]] std::expected<SigningKey, std::string> parseSigningKey(std::string_view keyText);

// A recoverable signature of a 32-byte hash with the RFC 6979 nonce: the same hash and key always
// give the same signature. Texts: "hash is required to be exactly 32 bytes (N)",
// "invalid private key", "signing failed".
[[nodiscard]] std::expected<Signature, std::string> signHash(std::span<const std::uint8_t> hash,
                                                             const SigningKey& key);

// The library that signs and its version as the build found it, e.g. "libsecp256k1 0.5.0".
[[nodiscard]] std::string_view secp256k1Library();

}  // namespace sigproxy::signing
