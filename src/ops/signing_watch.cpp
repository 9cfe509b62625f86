#include "ops/signing_watch.hpp"

#include <optional>

#include "io/task.hpp"

namespace sigproxy::ops {

namespace {

// The signer as one reply's signing sees it: it notes each attempt on its way through.
class AttemptWatch final : public signing::Signer {
 public:
  explicit AttemptWatch(const signing::Signer& signer) : signer_(signer) {}

  io::Task<signing::SignResult> sign(signing::Hash32 hash) const override {
    co_return note(co_await signer_.sign(hash));
  }
  std::optional<signing::SignResult> signAtOnce(const signing::Hash32& hash) const override {
    auto now = signer_.signAtOnce(hash);
    if (now) note(*now);
    return now;
  }
  const secp256k1_pubkey& publicKey() const override { return signer_.publicKey(); }

  const proxy::SigningAttempts& attempts() const { return attempts_; }

 private:
  const signing::SignResult& note(const signing::SignResult& result) const {
    attempts_.made = true;
    if (result)
      attempts_.failure.reset();
    else
      attempts_.failure = result.error();
    return result;
  }

  const signing::Signer& signer_;
  mutable proxy::SigningAttempts attempts_;
};

}  // namespace

// `request` by value, as signReply takes it: the coroutine outlives its caller's temporaries.
io::Task<proxy::SigningAttempts> signWatched(const signing::Signer& signer, http::Reply& reply,
                                             signing::FollowedHash* followed,
                                             const signing::ContextSigning* context,
                                             // cppcheck-suppress passedByValue
                                             signing::AnsweredRequest request,
                                             transparency::EntryLog* entryLog) {
  const AttemptWatch watch(signer);
  co_await signing::signReply(reply, watch, followed, context, request, entryLog);
  co_return watch.attempts();
}

}  // namespace sigproxy::ops
