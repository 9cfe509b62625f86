/*
 * Builds the key IDs and the text that signed notes are made of. keyId serves both kinds of key,
 * and the lines signatureLine returns, joined, are what signedNote puts after the text.
 */
#include "transparency/note.hpp"

#include <vector>

#include "transparency/base64.hpp"
#include "transparency/hash.hpp"

namespace sigproxy::transparency {

KeyId keyId(std::string_view name, std::uint8_t type, std::span<const std::uint8_t> publicKey) {
  std::vector<std::uint8_t> input(name.begin(), name.end());
  // The newline separates the name from the type byte in the hash input, which holds only for a
  // name without one of its own.
  input.push_back('\n');
  input.push_back(type);
  input.insert(input.end(), publicKey.begin(), publicKey.end());
  const Hash digest = sha256(input);
  return {digest[0], digest[1], digest[2], digest[3]};
}

KeyId eip191KeyId(std::string_view name, std::span<const std::uint8_t, 20> address) {
  std::vector<std::uint8_t> key(kEip191KeyIdentifier.begin(), kEip191KeyIdentifier.end());
  key.insert(key.end(), address.begin(), address.end());
  return keyId(name, kOtherKeyType, key);
}

std::string signatureLine(std::string_view name, const KeyId& id,
                          std::span<const std::uint8_t> signature) {
  std::vector<std::uint8_t> bytes(id.begin(), id.end());
  bytes.insert(bytes.end(), signature.begin(), signature.end());
  std::string line = "\u2014 ";
  line += name;
  line += ' ';
  line += base64Encode(bytes);
  line += '\n';
  return line;
}

std::string ed25519VerifierKey(std::string_view name, std::span<const std::uint8_t, 32> publicKey) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const KeyId id = keyId(name, kEd25519KeyType, publicKey);
  std::string text(name);
  text += '+';
  for (const std::uint8_t byte : id) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  text += '+';
  std::vector<std::uint8_t> key{kEd25519KeyType};
  key.insert(key.end(), publicKey.begin(), publicKey.end());
  text += base64Encode(key);
  return text;
}

std::string signedNote(std::string_view text, std::string_view signatureLines) {
  std::string note(text);
  // The text brings its own final newline, so this second one makes the blank line: "a\n" becomes
  // "a\n\n" before the signatures. parseNote splits there; a text without its newline would leave
  // no blank line at that place.
  note += '\n';
  note += signatureLines;
  return note;
}

}  // namespace sigproxy::transparency
