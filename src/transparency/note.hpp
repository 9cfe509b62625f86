#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sigproxy::transparency {

// A note's signatures name their key by name and a 4-byte key ID: the first four bytes of
// SHA-256(name || '\n' || type byte || public key).
using KeyId = std::array<std::uint8_t, 4>;

inline constexpr std::uint8_t kEd25519KeyType = 0x01;
// Key types without a byte of their own take 0xff, then an identifier of their own.
inline constexpr std::uint8_t kOtherKeyType = 0xff;
// The identifier of the proxy's secp256k1 signature line: an EIP-191 signature of the note's
// text, r || s || v (v raw 0 or 1), by the key whose 20-byte address follows the identifier in
// the key ID's input.
inline constexpr std::string_view kEip191KeyIdentifier = "eip191-secp256k1";

KeyId keyId(std::string_view name, std::uint8_t type, std::span<const std::uint8_t> publicKey);
// The key ID of the secp256k1 line: keyId(name, 0xff, "eip191-secp256k1" || address).
KeyId eip191KeyId(std::string_view name, std::span<const std::uint8_t, 20> address);

// "— <name> <base64(key ID || signature)>\n", the dash being U+2014.
std::string signatureLine(std::string_view name, const KeyId& id,
                          std::span<const std::uint8_t> signature);

// The verifier key text of an Ed25519 key: "<name>+<8 hex digits of the key ID>+<base64(0x01 ||
// public key)>".
std::string ed25519VerifierKey(std::string_view name, std::span<const std::uint8_t, 32> publicKey);

// A signed note: the text (ending in a newline), a blank line, then the signature lines.
std::string signedNote(std::string_view text, std::string_view signatureLines);

}  // namespace sigproxy::transparency
