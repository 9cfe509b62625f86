#pragma once

#include <string>
#include <string_view>

#include "io/task.hpp"
#include "signing/signer.hpp"

namespace sigproxy::signing::fakes {

// A signer a test steers: it signs with a real key (so its signatures verify) or fails with the
// text it is given, and counts the signatures asked of it. It answers at once, as the key in this
// process does, or only when awaited, as a token does.
class FakeSigner final : public Signer {
 public:
  enum class Answers { atOnce, whenAwaited };

  FakeSigner(std::string_view keyText, Answers answers)
      : key_(std::move(*parseSigningKey(keyText))), answers_(answers) {}

  std::string failure;  // while not empty, every signature fails with this text
  int calls() const { return calls_; }

  io::Task<SignResult> sign(Hash32 hash) const override { co_return outcome(hash); }
  std::optional<SignResult> signAtOnce(const Hash32& hash) const override {
    if (answers_ == Answers::whenAwaited) return std::nullopt;
    return outcome(hash);
  }
  const secp256k1_pubkey& publicKey() const override { return key_.publicKey(); }

 private:
  SignResult outcome(const Hash32& hash) const {
    ++calls_;
    if (!failure.empty()) return std::unexpected(failure);
    return signHash(hash, key_);
  }

  SigningKey key_;
  Answers answers_;
  mutable int calls_ = 0;
};

}  // namespace sigproxy::signing::fakes
