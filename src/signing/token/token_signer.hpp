#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "signing/pkcs11.hpp"
#include "signing/signer.hpp"
#include "signing/token_key.hpp"
#include "signing/token_settings.hpp"

namespace sigproxy::signing {

// Signs with a key that stays in a PKCS#11 token. A token call blocks for a tenth of a
// millisecond (a software token) to several milliseconds (hardware), so the calls run on a few
// threads of their own, each with one session; an event loop hands a hash over and goes on with
// other connections until the signature comes back. A session that fails is dropped and opened
// anew for the next signature, so a token that comes back is used again.
class TokenSigner final : public Signer {
 public:
  // Loads the module, logs in, finds the key and opens one session a thread. Any failure is
  // returned, as a start-up error.
  [[nodiscard]] static std::expected<std::unique_ptr<TokenSigner>, std::string> open(
      TokenSettings settings);
  ~TokenSigner() override;
  TokenSigner(const TokenSigner&) = delete;
  TokenSigner& operator=(const TokenSigner&) = delete;

  asio::awaitable<SignResult> sign(Hash32 hash) const override;
  const secp256k1_pubkey& publicKey() const override { return publicKey_; }

 private:
  struct Job {
    Hash32 hash;
    std::move_only_function<void(SignResult)> done;
  };
  // What one thread holds: its session and the key's handle in it, or nothing after a failure.
  struct Seat {
    std::optional<pkcs11::Session> session;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  };

  TokenSigner(TokenSettings settings, std::shared_ptr<pkcs11::Module> module, CK_SLOT_ID slot,
              const secp256k1_pubkey& publicKey);
  void submit(Job job) const;
  void serve(Seat seat);
  // Opens a session for a seat that has none: login, key lookup, and a check that the key is
  // still the one the signer started with.
  pkcs11::Result<void> seat(Seat& seat) const;
  SignResult signOn(Seat& seat, const Hash32& hash) const;

  const TokenSettings settings_;
  const std::shared_ptr<pkcs11::Module> module_;
  const CK_SLOT_ID slot_;
  const secp256k1_pubkey publicKey_;

  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  mutable std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace sigproxy::signing
