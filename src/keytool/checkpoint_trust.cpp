/*
 * Turns a signed note into a checkpoint, and returns it only when the signatures asked for hold.
 * The note is parsed first, because both checks need the origin from its text. The Ed25519 check
 * and the secp256k1 check are independent: each runs when its key is set, and the first failure
 * ends the call with its text. With neither key set, only the parsing is checked.
 */
#include "keytool/checkpoint_trust.hpp"

#include "http/header.hpp"
#include "signing/hex.hpp"
#include "signing/keccak.hpp"
#include "signing/recover_address.hpp"

namespace sigproxy::keytool {

std::array<std::uint8_t, 20> addressBytes(std::string_view addressText) {
  std::array<std::uint8_t, 20> address{};
  if (addressText.starts_with("0x")) addressText.remove_prefix(2);
  (void)signing::hexDecodeTo(addressText, address);
  return address;
}

std::expected<transparency::Checkpoint, std::string> trustedCheckpoint(std::string_view note,
                                                                       const CheckpointKeys& keys) {
  auto parsed = transparency::parseNote(note);
  if (!parsed) return std::unexpected("checkpoint: " + parsed.error());
  auto checkpoint = transparency::parseCheckpoint(parsed->text);
  if (!checkpoint) return std::unexpected(checkpoint.error());

  if (keys.ed25519) {
    if (keys.ed25519->name != checkpoint->origin)
      return std::unexpected("checkpoint signature: the log's origin is \"" + checkpoint->origin +
                             "\", the verifier key's name \"" + keys.ed25519->name + "\"");
    if (auto verified = transparency::verifyEd25519Line(*parsed, *keys.ed25519); !verified)
      return std::unexpected("checkpoint signature: " + verified.error());
  }
  if (keys.address) {
    const transparency::KeyId id = transparency::eip191KeyId(checkpoint->origin, *keys.address);
    const auto lines = transparency::linesOf(*parsed, checkpoint->origin, id);
    if (lines.empty())
      return std::unexpected("checkpoint signature: no secp256k1 signature by " + keys.addressText);
    // The hash covers the note's text without its signature lines, so it is the same for every
    // line below.
    const signing::Hash32 hash = signing::signedMessageHash(parsed->text);
    // Each line with this name and key ID has to pass; one good line does not make up for a bad
    // one beside it.
    for (const transparency::NoteSignature* line : lines) {
      // The span below has a fixed extent of 65 and does not check the length itself, so a shorter
      // signature must be turned away here.
      if (line->signature.size() != 65)
        return std::unexpected("checkpoint signature: the secp256k1 signature is " +
                               std::to_string(line->signature.size()) + " bytes, not 65");
      auto signer = signing::recoverAddress(
          "secp256k1 checkpoint signature",
          std::span<const std::uint8_t, 65>(line->signature.data(), 65), hash);
      if (!signer) return std::unexpected("checkpoint signature: " + signer.error());
      // Hex digits in an address differ in case with its checksum, so the comparison ignores case.
      if (!http::equalsIgnoreCase(*signer, keys.addressText))
        return std::unexpected("checkpoint signature: the secp256k1 signature recovers to " +
                               *signer + ", not " + keys.addressText);
    }
  }
  return checkpoint;
}

}  // namespace sigproxy::keytool
