#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "transparency/hash.hpp"
#include "transparency/note.hpp"

namespace sigproxy::transparency {

// One signature line of a note: the key's name, its 4-byte key ID and the signature after it.
struct NoteSignature {
  std::string name;
  KeyId keyId{};
  std::vector<std::uint8_t> signature;
};

// A note as a verifier reads it: the text the signatures cover (ending in a newline) and its
// signature lines, none of them checked yet.
struct ParsedNote {
  std::string text;
  std::vector<NoteSignature> signatures;
};

// Reads a signed note: valid UTF-8 without control characters but the newline, the text, a blank
// line, then one or more lines "— <name> <base64(key ID || signature)>". A note of more
// signatures than a verifier need look at is refused.
inline constexpr std::size_t kMaxNoteSignatures = 100;
std::expected<ParsedNote, std::string> parseNote(std::string_view note);

// An Ed25519 verifier key, read from its text "<name>+<8 hex digits of the key ID>+<base64(0x01 ||
// public key)>"; the key ID must be the one the name and the key give.
struct Ed25519VerifierKey {
  std::string name;
  KeyId keyId{};
  std::array<std::uint8_t, 32> publicKey{};
};
std::expected<Ed25519VerifierKey, std::string> parseEd25519VerifierKey(std::string_view text);

// Whether `signature` is the RFC 8032 signature of `message` by `publicKey`.
bool ed25519Verifies(const std::array<std::uint8_t, 32>& publicKey, std::string_view message,
                     std::span<const std::uint8_t> signature);

// Checks that the note carries a good signature by `key`: a line of its name and key ID whose
// signature verifies over the note's text. Lines of other keys are ignored.
std::expected<void, std::string> verifyEd25519Line(const ParsedNote& note,
                                                   const Ed25519VerifierKey& key);

// The lines of the note signed under this name and key ID, for the caller to verify.
std::vector<const NoteSignature*> linesOf(const ParsedNote& note, std::string_view name,
                                          const KeyId& id);

// A checkpoint's body: origin, tree size in decimal without leading zeros, base64 root; further
// extension lines are kept out of the result but allowed.
struct Checkpoint {
  std::string origin;
  std::uint64_t size = 0;
  Hash root{};
};
std::expected<Checkpoint, std::string> parseCheckpoint(std::string_view text);

// "6ab6b0ad": a key ID as the verifier key text writes it.
std::string keyIdText(const KeyId& id);

}  // namespace sigproxy::transparency
