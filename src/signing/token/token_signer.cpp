#include "signing/token_signer.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "signing/context.hpp"
#include "signing/token_signature.hpp"

namespace sigproxy::signing {

namespace {

// A signature of a 256-bit curve is 64 bytes; room for more lets a token that pads say so in
// the check of the size instead of failing with a short buffer.
constexpr std::size_t kTokenSignatureRoom = 144;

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
    seats.push_back(Seat{std::move(*session), key->privateKey});
  }

  std::unique_ptr<TokenSigner> signer(
      new TokenSigner(std::move(settings), std::move(*module), *slot, *publicKey));
  for (Seat& seat : seats)
    signer->threads_.emplace_back(
        [raw = signer.get(), seat = std::move(seat)]() mutable { raw->serve(std::move(seat)); });
  return signer;
}

TokenSigner::TokenSigner(TokenSettings settings, std::shared_ptr<pkcs11::Module> module,
                         CK_SLOT_ID slot, const secp256k1_pubkey& publicKey)
    : settings_(std::move(settings)),
      module_(std::move(module)),
      slot_(slot),
      publicKey_(publicKey) {}

TokenSigner::~TokenSigner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  for (Job& job : jobs_) job.done(std::unexpected(std::string("the token signer has stopped")));
}

asio::awaitable<SignResult> TokenSigner::sign(Hash32 hash) const {
  // The awaiting coroutine is resumed through its own executor, never on a token thread.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(SignResult)>(
      [this, hash](auto handler) {
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        submit(Job{hash, [handler = std::move(handler), executor](SignResult result) mutable {
                     asio::post(executor, [handler = std::move(handler),
                                           result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
                   }});
      },
      asio::use_awaitable);
}

void TokenSigner::submit(Job job) const {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void TokenSigner::serve(Seat seat) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job.done(signOn(seat, job.hash));
  }
}

pkcs11::Result<void> TokenSigner::seat(Seat& seat) const {
  auto session = openTokenSession(module_, slot_, settings_);
  if (!session) return std::unexpected(std::move(session.error()));
  auto key = findTokenKey(*session, settings_);
  if (!key) return std::unexpected(std::move(key.error()));
  if (secp256k1_ec_pubkey_cmp(signingContext(), &key->publicKey, &publicKey_) != 0)
    return std::unexpected("the token's key " + settings_.keyDescription() +
                           " is no longer the key the proxy started with");
  seat.session = std::move(*session);
  seat.key = key->privateKey;
  return {};
}

SignResult TokenSigner::signOn(Seat& seat, const Hash32& hash) const {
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

}  // namespace sigproxy::signing
