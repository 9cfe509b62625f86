#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace sigproxy::transparency {

// The Ed25519 key that signs checkpoints. It is never stored: it is derived again at each start
// from the proxy's signing key, so the log adds no secret to the disk, and it is the same key for
// as long as the signing key is.
class CheckpointKey {
 public:
  using PublicKey = std::array<std::uint8_t, 32>;
  using Signature = std::array<std::uint8_t, 64>;

  // The key of a 32-byte Ed25519 seed (RFC 8032's private key).
  static CheckpointKey fromSeed(std::span<const std::uint8_t, 32> seed);
  // The key derived from `secret` (the signing key's 32 bytes) by HKDF-SHA-256, no salt, with the
  // fixed info label kDerivationLabel, as the 32-byte seed.
  static CheckpointKey derivedFrom(std::span<const std::uint8_t> secret);
  static constexpr std::string_view kDerivationLabel = "sigproxy transparency log checkpoint key";

  CheckpointKey(CheckpointKey&&) noexcept;
  CheckpointKey& operator=(CheckpointKey&&) noexcept;
  ~CheckpointKey();

  const PublicKey& publicKey() const { return publicKey_; }
  // The RFC 8032 signature of `message`; the same message always gives the same signature.
  Signature sign(std::string_view message) const;

 private:
  struct Held;
  explicit CheckpointKey(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
  PublicKey publicKey_{};
};

}  // namespace sigproxy::transparency
