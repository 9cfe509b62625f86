#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "signing/signer.hpp"
#include "startup/transparency_settings.hpp"
#include "transparency/log_writer.hpp"

namespace sigproxy::startup {

// The running log and what start-up tells of it.
struct OpenedTransparencyLog {
  std::unique_ptr<transparency::LogWriter> writer;
  std::string origin;
  std::string verifierKey;  // the checkpoint key, as verifiers take it
  // The line for the log once the server listens: the directory, the origin and the key.
  std::string startupLine;
  // What recovery repaired, one log line each.
  std::string recoveryLines;
};

struct TransparencyFailure {
  int status;  // 2 for a setting, 1 for the directory
  std::string text;
};

// Opens the log the settings name, signed for by `signer`: its checkpoints carry an Ed25519
// signature by a key derived from the signing key (HKDF-SHA-256), and a second one by the signing
// key itself. A token signer is refused: its key cannot be derived from.
[[nodiscard]] std::expected<OpenedTransparencyLog, TransparencyFailure> openTransparencyLog(
    const TransparencySettings& settings, const signing::Signer& signer);

}  // namespace sigproxy::startup
