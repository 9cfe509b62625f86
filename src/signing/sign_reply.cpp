#include "signing/sign_reply.hpp"

#include <array>
#include <span>

#include "log/log.hpp"
#include "metrics/counters.hpp"
#include "signing/followed_hash.hpp"
#include "signing/hex.hpp"
#include "signing/keccak.hpp"
#include "signing/signature_cache.hpp"

namespace sigproxy::signing {

namespace {

// The hash line and the body line, then the failure line when signing failed.
class LogLines {
 public:
  LogLines(std::string_view hashHex, std::string_view body, const SignResult& signature)
      : lines_{hashHex,
               "\n",
               "c.Response().Body(): ",
               body,
               "\n",
               "error ",
               signature ? std::string_view() : std::string_view(signature.error()),
               " hash ",
               hashHex,
               " body ",
               body,
               "\n"},
        count_(signature ? 5 : lines_.size()) {}
  std::span<const std::string_view> pieces() const { return std::span(lines_).first(count_); }

 private:
  std::array<std::string_view, 12> lines_;
  std::size_t count_;
};

void addSignatureHeaders(http::Reply& reply, std::string_view hashHex,
                         const SignResult& signature) {
  std::array<char, 2 * sizeof(Signature)> signatureHex;
  std::string_view signatureText;
  if (signature) {
    hexEncodeTo(*signature, signatureHex.data());
    signatureText = std::string_view(signatureHex.data(), signatureHex.size());
    reply.add(kSignatureCodeHeader, "200");
  } else {
    reply.add(kSignatureCodeHeader, "500");
    reply.add(kSignatureErrorHeader, signature.error());
  }
  reply.add(kBodyHashHeader, hashHex);
  reply.add(kSignatureHeader, signatureText);
}

}  // namespace

asio::awaitable<void> signReply(http::Reply& reply, const Signer& signer,
                                http::BodyFollower* followed) {
  metrics::ScopedTimer signingTime(metrics::Timing::signing);
  const Hash32 hash = replyBodyHash(reply.body, followed);
  std::array<char, 2 * hash.size()> hashHex;
  hexEncodeTo(hash, hashHex.data());
  const std::string_view hashText(hashHex.data(), hashHex.size());
  // A body seen recently on this thread is not signed again: the same hash and key give a
  // signature that verifies as well as a fresh one. Only the thread's own table is touched, so
  // it is asked again after a wait.
  const std::span<const std::uint8_t> identity(signer.publicKey().data);
  SignResult signature;
  if (const SignatureCache::Bytes* stored = cachedSignature(hash, identity)) {
    signature = *stored;
    metrics::add(metrics::Counter::signatureCached);
  } else {
    // A key in this process signs here; only a signer that has to wait costs a suspension.
    if (std::optional<SignResult> now = signer.signAtOnce(hash))
      signature = std::move(*now);
    else
      signature = co_await signer.sign(hash);
    if (signature) rememberSignature(hash, identity, *signature);
  }
  // The lines go in before the headers: a reply leaves only once its lines are queued, so a log
  // closed for good at shutdown holds back exactly the replies it would not have recorded.
  const LogLines lines(hashText, reply.body, signature);
  if (!log::tryWrite(lines.pieces())) co_await log::asyncWrite(lines.pieces());
  addSignatureHeaders(reply, hashText, signature);
}

asio::awaitable<void> logAndAddSignatureHeaders(http::Reply& reply, std::string_view hashHex,
                                                std::expected<Signature, std::string> signature) {
  const LogLines lines(hashHex, reply.body, signature);
  if (!log::tryWrite(lines.pieces())) co_await log::asyncWrite(lines.pieces());
  addSignatureHeaders(reply, hashHex, signature);
}

}  // namespace sigproxy::signing
