#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "transparency/note_verify.hpp"

namespace sigproxy::keytool {

// The keys a receiver trusts a log's checkpoints by: the log's Ed25519 verifier key, and the
// proxy's own address, whose secp256k1 line signs the same note.
struct CheckpointKeys {
  std::optional<transparency::Ed25519VerifierKey> ed25519;
  std::optional<std::array<std::uint8_t, 20>> address;
  std::string addressText;  // as given, for messages
};

// `addressText` is "0x" and 40 hex digits.
std::array<std::uint8_t, 20> addressBytes(std::string_view addressText);

// The checkpoint of a signed note, once every key given has a good signature on it: the Ed25519
// line of the verifier key (whose name must be the origin), and the secp256k1 line of the address
// (its key ID made from the origin and the address, its signature over the EIP-191 hash of the
// text recovering to the address). The text names the failed check.
std::expected<transparency::Checkpoint, std::string> trustedCheckpoint(std::string_view note,
                                                                       const CheckpointKeys& keys);

}  // namespace sigproxy::keytool
