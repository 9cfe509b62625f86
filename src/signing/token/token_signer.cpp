#include "signing/token/token_signer.hpp"

#include <algorithm>

#include "io/resumer.hpp"
#include "signing/context.hpp"
#include "signing/token/token_signature.hpp"

namespace sigproxy::signing {

namespace {

// A signature of a 256-bit curve is 64 bytes; room for more lets a token that pads say so in
// the check of the size instead of failing with a short buffer.
constexpr std::size_t kTokenSignatureRoom = 144;

// Failures in a row, across all sessions, after which the module is restarted: one failure may
// be the session's alone, and dropping it is enough.
constexpr unsigned kFailuresBeforeRestart = 2;

}  // namespace

std::expected<std::unique_ptr<TokenSigner>, std::string> TokenSigner::open(TokenSettings settings) {
  auto module = pkcs11::Module::load(settings.modulePath);
  if (!module) return std::unexpected(std::move(module.error()));
  auto slot = (*module)->findSlot(settings.token);
  if (!slot) return std::unexpected(std::move(slot.error()));

  std::vector<Seat> seats;
  std::optional<secp256k1_pubkey> publicKey;
  for (unsigned i = 0; i < settings.sessions; ++i) {
    auto session = openTokenSession(*module, *slot, settings);
    if (!session) return std::unexpected(std::move(session.error()));
    auto key = findTokenKey(*session, settings);
    if (!key) return std::unexpected(std::move(key.error()));
    publicKey = key->publicKey;
    seats.push_back(Seat{std::move(*session), key->privateKey, 0});
  }

  std::unique_ptr<TokenSigner> signer(
      new TokenSigner(std::move(settings), std::move(*module), *slot, *publicKey));
  for (Seat& seat : seats)
    signer->threads_.emplace_back(
        [raw = signer.get(), seat = std::move(seat)](std::stop_token stop) mutable {
          raw->serve(std::move(stop), std::move(seat));
        });
  return signer;
}

TokenSigner::TokenSigner(TokenSettings settings, std::shared_ptr<pkcs11::Module> module,
                         CK_SLOT_ID slot, const secp256k1_pubkey& publicKey)
    : settings_(std::move(settings)),
      module_(std::move(module)),
      publicKey_(publicKey),
      slot_(slot),
      restartPause_(pacing_.first) {}

TokenSigner::~TokenSigner() {
  for (std::jthread& thread : threads_) thread.request_stop();
  threads_.clear();
  for (Job& job : jobs_) job.done(std::unexpected(std::string("the token signer has stopped")));
}

io::Task<SignResult> TokenSigner::sign(Hash32 hash) const {
  co_return co_await io::suspendUntilResumed<SignResult>(
      [this, hash](io::Resumer<SignResult> resume) { submit(Job(hash, std::move(resume))); });
}

void TokenSigner::submit(Job job) const {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void TokenSigner::serve(std::stop_token stop, Seat seat) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    SignResult result = signOn(seat, job.hash);
    const bool signedOk = result.has_value();
    // The reply goes out before any restart of the module that this outcome calls for.
    job.done(std::move(result));
    record(signedOk);
  }
}

pkcs11::Result<void> TokenSigner::seat(Seat& seat) const {
  if (!slot_) return std::unexpected(slot_.error());
  auto session = openTokenSession(module_, *slot_, settings_);
  if (!session) return std::unexpected(std::move(session.error()));
  auto key = findTokenKey(*session, settings_);
  if (!key) return std::unexpected(std::move(key.error()));
  if (secp256k1_ec_pubkey_cmp(signingContext(), &key->publicKey, &publicKey_) != 0)
    return std::unexpected("the token's key " + settings_.keyDescription() +
                           " is no longer the key the proxy started with");
  seat.session = std::move(*session);
  seat.key = key->privateKey;
  seat.restarts = restarts_;
  return {};
}

SignResult TokenSigner::signOn(Seat& seat, const Hash32& hash) {
  std::unique_lock gate(restartGate_);
  std::shared_lock use(moduleUse_);
  gate.unlock();
  if (seat.session && seat.restarts != restarts_) {
    // Opened before the module was restarted: the restart closed it already.
    seat.session->abandon();
    seat.session.reset();
  }
  if (!seat.session) {
    if (auto seated = this->seat(seat); !seated) return std::unexpected(seated.error());
  }
  auto tokenSignature = seat.session->sign(seat.key, CKM_ECDSA, hash, kTokenSignatureRoom);
  if (!tokenSignature) {
    seat.session.reset();
    return std::unexpected(std::move(tokenSignature.error()));
  }
  return recoverableSignature(*tokenSignature, hash, publicKey_);
}

void TokenSigner::record(bool signedOk) {
  if (signedOk) {
    if (failuresInARow_.exchange(0, std::memory_order_relaxed) != 0) {
      std::lock_guard lock(pace_);
      restartPause_ = pacing_.first;
    }
    return;
  }
  if (failuresInARow_.fetch_add(1, std::memory_order_relaxed) + 1 >= kFailuresBeforeRestart)
    restartModule();
}

void TokenSigner::restartModule() {
  {
    std::lock_guard lock(pace_);
    const auto now = std::chrono::steady_clock::now();
    if (now < nextRestart_) return;
    nextRestart_ = now + restartPause_;
    restartPause_ = std::min(restartPause_ * 2, pacing_.longest);
  }
  // Waits for the calls under way on the other sessions; every session is void afterwards,
  // whether the module comes back or not.
  const std::lock_guard gate(restartGate_);
  const std::unique_lock use(moduleUse_);
  ++restarts_;
  // Until the next restart, every session to be opened fails with what went wrong here.
  if (auto restarted = module_->restart(); !restarted)
    slot_ = std::unexpected(std::move(restarted.error()));
  else
    slot_ = module_->findSlot(settings_.token);
}

}  // namespace sigproxy::signing
