/*
 * Wraps a Crypto++ Ed25519 signer behind fixed-size arrays. Both factories hand a 32-byte seed to
 * Held, and the private constructor then copies out the public key, so reading it later does not
 * touch the signer. Moving a key leaves its held_ null, so sign must not be called on a moved-from
 * one.
 */
#include "transparency/checkpoint_key.hpp"

#include <crypto++/cryptlib.h>
#include <crypto++/hkdf.h>
#include <crypto++/secblock.h>
#include <crypto++/sha.h>
#include <crypto++/xed25519.h>

#include <algorithm>

namespace sigproxy::transparency {

// Crypto++ holds the private key in storage it wipes when the key goes.
struct CheckpointKey::Held {
  explicit Held(const std::uint8_t* seed) : signer(seed) {}
  CryptoPP::ed25519Signer signer;
};

CheckpointKey::CheckpointKey(std::unique_ptr<Held> held) : held_(std::move(held)) {
  const auto& key = static_cast<const CryptoPP::ed25519PrivateKey&>(held_->signer.GetPrivateKey());
  std::copy_n(key.GetPublicKeyBytePtr(), publicKey_.size(), publicKey_.begin());
}

// Defaulted here because unique_ptr needs Held complete to destroy it, and the header only
// declares it.
CheckpointKey::CheckpointKey(CheckpointKey&&) noexcept = default;
CheckpointKey& CheckpointKey::operator=(CheckpointKey&&) noexcept = default;
CheckpointKey::~CheckpointKey() = default;

CheckpointKey CheckpointKey::fromSeed(std::span<const std::uint8_t, 32> seed) {
  return CheckpointKey(std::make_unique<Held>(seed.data()));
}

CheckpointKey CheckpointKey::derivedFrom(std::span<const std::uint8_t> secret) {
  // SecByteBlock wipes the seed when it goes out of scope.
  CryptoPP::SecByteBlock seed(32);
  CryptoPP::HKDF<CryptoPP::SHA256> hkdf;
  // Another label or salt would give a different key, and openTransparencyLog would then refuse a
  // log whose checkpoint carries the old key's ID.
  hkdf.DeriveKey(seed.data(), seed.size(), secret.data(), secret.size(), nullptr, 0,
                 reinterpret_cast<const CryptoPP::byte*>(kDerivationLabel.data()),
                 kDerivationLabel.size());
  return CheckpointKey(std::make_unique<Held>(seed.data()));
}

CheckpointKey::Signature CheckpointKey::sign(std::string_view message) const {
  Signature signature{};
  // Ed25519 signing is deterministic: no randomness is drawn.
  CryptoPP::RandomNumberGenerator& rng = CryptoPP::NullRNG();
  held_->signer.SignMessage(rng, reinterpret_cast<const CryptoPP::byte*>(message.data()),
                            message.size(), signature.data());
  return signature;
}

}  // namespace sigproxy::transparency
