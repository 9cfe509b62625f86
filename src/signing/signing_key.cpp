/*
 * Turns hex text into a secp256k1 key pair and signs 32-byte hashes with it, returning each
 * refusal as a text. Parsing checks the scalar's length and range and derives the public key
 * before a SigningKey is made. Signing works on a stack copy of the scalar that is wiped on
 * return.
 */
#include "signing/signing_key.hpp"

#include <secp256k1_recovery.h>

#include <algorithm>
#include <ostream>

#include "signing/context.hpp"
#include "signing/hex.hpp"

namespace sigproxy::signing {

namespace {

constexpr std::size_t kScalarSize = 32;

// The order n of the secp256k1 group, big-endian.
constexpr std::array<std::uint8_t, kScalarSize> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41,
};

bool isZero(std::span<const std::uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

// Wipes the key copy on every way out of signHash.
struct WipeOnExit {
  std::span<std::uint8_t> bytes;
  ~WipeOnExit() { wipe(bytes.data(), bytes.size()); }
};

}  // namespace

// GoogleTest finds this by argument-dependent lookup and prints the fixed text instead of dumping
// the object's bytes.
void PrintTo(const SigningKey&, std::ostream* out) {
  *out << "<signing key>";
}

std::expected<SigningKey, std::string> parseSigningKey(std::string_view keyText) {
  // Sized from the text rather than fixed at 32, so that 62 valid digits decode to 31 bytes and
  // get the length message below.
  SecretBytes scalar(keyText.size() / 2);
  auto decoded = hexDecodeTo(keyText, {scalar.data(), scalar.size()});
  if (!decoded) {
    // The character is left out on purpose: it is a character of the key.
    if (decoded.error().kind == HexError::Kind::invalidByte)
      return std::unexpected("invalid hex character in private key");
    return std::unexpected("invalid hex data for private key");
  }
  if (scalar.size() != kScalarSize) return std::unexpected("invalid length, need 256 bits");
  // Both sides are 32 big-endian bytes by now, so byte order is numeric order. A scalar equal to n
  // is refused, while n - 1, ending in 0x40, passes.
  if (!std::ranges::lexicographical_compare(scalar.bytes(), kGroupOrder))
    return std::unexpected("invalid private key, >=N");
  if (isZero(scalar.bytes())) return std::unexpected("invalid private key, zero or negative");
  secp256k1_pubkey publicKey;
  if (secp256k1_ec_pubkey_create(signingContext(), &publicKey, scalar.data()) != 1)
    return std::unexpected("invalid private key");
  return SigningKey(std::move(scalar), publicKey);
}

std::expected<Signature, std::string> signHash(std::span<const std::uint8_t> hash,
                                               const SigningKey& key) {
  if (hash.size() != 32) {
    return std::unexpected("hash is required to be exactly 32 bytes (" +
                           std::to_string(hash.size()) + ")");
  }
  std::array<std::uint8_t, kScalarSize> keyCopy;
  // Set up before the key is copied in, so every return below wipes it; declared after the array,
  // so it runs while the array still exists.
  WipeOnExit wipeKeyCopy{keyCopy};
  std::ranges::copy(key.scalar(), keyCopy.begin());

  const secp256k1_context* context = signingContext();
  if (secp256k1_ec_seckey_verify(context, keyCopy.data()) != 1)
    return std::unexpected("invalid private key");
  secp256k1_ecdsa_recoverable_signature recoverable;
  // The null last argument mixes no extra data into the nonce, which keeps the signature
  // repeatable.
  if (secp256k1_ecdsa_sign_recoverable(context, &recoverable, hash.data(), keyCopy.data(),
                                       secp256k1_nonce_function_rfc6979, nullptr) != 1)
    return std::unexpected("signing failed");
  Signature signature;
  int recoveryId = 0;
  // Fills bytes 0 to 63 with r and s and hands the recovery id back separately, so byte 64 is set
  // by hand, with no offset such as 27 added.
  secp256k1_ecdsa_recoverable_signature_serialize_compact(context, signature.data(), &recoveryId,
                                                          &recoverable);
  signature[64] = static_cast<std::uint8_t>(recoveryId);
  return signature;
}

std::string_view secp256k1Library() {
  // The literals join at compile time, so the view points at static storage and never dangles; the
  // macro must expand to a string literal.
  return "libsecp256k1 " SIGPROXY_SECP256K1_VERSION;
}

}  // namespace sigproxy::signing
