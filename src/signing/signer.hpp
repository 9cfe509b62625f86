#pragma once

#include <expected>
#include <optional>
#include <string>

#include "io/task.hpp"
#include "signing/keccak.hpp"
#include "signing/signing_key.hpp"

namespace sigproxy::signing {

// A signature, or the text of why signing failed; that text goes into the reply's error header.
using SignResult = std::expected<Signature, std::string>;

// Whatever holds the signing key: the key in this process, or a token that keeps it. Shared by
// every event loop at once, so sign() may be called concurrently; it resumes the awaiting
// coroutine on that coroutine's own executor.
class Signer {
 public:
  virtual ~Signer() = default;
  // The 65-byte signature of a body hash: r, s in the lower half of the order, the recovery id.
  [[nodiscard]] virtual io::Task<SignResult> sign(Hash32 hash) const = 0;
  // The same from a signer that never has to wait, at once and without a coroutine; nothing
  // from one that would, whose sign() is then awaited.
  [[nodiscard]] virtual std::optional<SignResult> signAtOnce(const Hash32& /*hash*/) const {
    return std::nullopt;
  }
  virtual const secp256k1_pubkey& publicKey() const = 0;
};

// The key in this process's memory. Signing is a few tens of microseconds of CPU and never
// blocks, so it runs in the caller's coroutine.
class KeySigner final : public Signer {
 public:
  explicit KeySigner(SigningKey key) : key_(std::move(key)) {}
  io::Task<SignResult> sign(Hash32 hash) const override;
  std::optional<SignResult> signAtOnce(const Hash32& hash) const override;
  const secp256k1_pubkey& publicKey() const override { return key_.publicKey(); }
  // For keys derived from this one (the transparency log's checkpoint key); never printed.
  const SigningKey& key() const { return key_; }

 private:
  SigningKey key_;
};

}  // namespace sigproxy::signing
