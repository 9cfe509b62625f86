#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "signing/signer.hpp"
#include "signing/token/pkcs11.hpp"
#include "signing/token/token_key.hpp"
#include "signing/token/token_settings.hpp"

namespace sigproxy::signing {

// How soon a token that keeps failing is tried again from scratch: the first restart of the
// module right away, each further one after twice the pause before, up to the longest.
struct TokenRestartPacing {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds longest{4000};
};

// Signs with a key that stays in a PKCS#11 token. A token call blocks for a tenth of a
// millisecond (a software token) to several milliseconds (hardware), so the calls run on a few
// threads of their own, each with one session; an event loop hands a hash over and goes on with
// other connections until the signature comes back.
//
// A session that fails is dropped and opened anew for the next signature. When signatures keep
// failing after that, the module itself is restarted (finalised, initialised, every session
// opened and logged in afresh), at the pace above, so a token whose module lost track of it
// (its files moved away and back, a device plugged in again) signs again without a restart of
// the process.
class TokenSigner final : public Signer {
 public:
  // Loads the module, logs in, finds the key and opens one session a thread. Any failure is
  // returned, as a start-up error.
  [[nodiscard]] static std::expected<std::unique_ptr<TokenSigner>, std::string> open(
      TokenSettings settings);
  ~TokenSigner() override;
  TokenSigner(const TokenSigner&) = delete;
  TokenSigner& operator=(const TokenSigner&) = delete;

  io::Task<SignResult> sign(Hash32 hash) const override;
  const secp256k1_pubkey& publicKey() const override { return publicKey_; }

 private:
  struct Job {
    Hash32 hash;
    std::move_only_function<void(SignResult)> done;
  };
  // What one thread holds: its session and the key's handle in it, or nothing after a failure,
  // and the module's restart count when the session was opened.
  struct Seat {
    std::optional<pkcs11::Session> session;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    std::uint64_t restarts = 0;
  };

  TokenSigner(TokenSettings settings, std::shared_ptr<pkcs11::Module> module, CK_SLOT_ID slot,
              const secp256k1_pubkey& publicKey);
  void submit(Job job) const;
  void serve(std::stop_token stop, Seat seat);
  SignResult signOn(Seat& seat, const Hash32& hash);
  // Opens a session for a seat that has none: login, key lookup, and a check that the key is
  // still the one the signer started with. Callers hold moduleUse_ shared.
  pkcs11::Result<void> seat(Seat& seat) const;
  // Counts the outcome; after a failure that follows another, restarts the module when the
  // pace allows.
  void record(bool signedOk);
  void restartModule();

  const TokenSettings settings_;
  const TokenRestartPacing pacing_{};
  const std::shared_ptr<pkcs11::Module> module_;
  const secp256k1_pubkey publicKey_;

  // Held shared by every token call, and alone by a restart of the module, which voids every
  // session: no call runs through it. What it guards changes only under it alone. A restart
  // holds restartGate_ while it waits, so that calls arriving meanwhile wait behind it: the
  // lock itself lets a reader in whenever another holds it, and sessions that are always busy
  // would keep a restart out for good.
  std::mutex restartGate_;
  std::shared_mutex moduleUse_;
  // The token's slot, or why the last restart did not find it.
  pkcs11::Result<CK_SLOT_ID> slot_;
  std::uint64_t restarts_ = 0;
  std::atomic<unsigned> failuresInARow_ = 0;
  std::mutex pace_;  // guards the two below
  std::chrono::steady_clock::time_point nextRestart_{};
  std::chrono::milliseconds restartPause_;

  mutable std::mutex mutex_;
  mutable std::condition_variable_any wake_;
  mutable std::deque<Job> jobs_;
  // Last: started after everything they use, and stopped and joined before any of it goes.
  std::vector<std::jthread> threads_;
};

}  // namespace sigproxy::signing
