#include "signing/sign_reply.hpp"

#include <array>
#include <span>

#include "log/log.hpp"
#include "platform/metrics/counters.hpp"
#include "signing/hex.hpp"
#include "signing/keccak.hpp"
#include "signing/signature_cache.hpp"

namespace sigproxy::signing {

asio::awaitable<void> signReply(http::Reply& reply, const Signer& signer) {
  metrics::ScopedTimer signingTime(metrics::Timing::signing);
  const Hash32 hash = signedMessageHash(reply.body);
  std::array<char, 2 * hash.size()> hashHex;
  hexEncodeTo(hash, hashHex.data());
  // A body seen recently on this thread is not signed again: the same hash and key give a
  // signature that verifies as well as a fresh one. The table is looked up again after a wait,
  // since only the thread's own table may be touched.
  const std::span<const std::uint8_t> identity(signer.publicKey().data);
  SignResult signature;
  SignatureCache* cache = threadSignatureCache();
  if (cache != nullptr) cache->useSigner(identity);
  if (const SignatureCache::Bytes* stored = cache ? cache->find(hash) : nullptr) {
    signature = *stored;
    metrics::add(metrics::Counter::signatureCached);
  } else {
    signature = co_await signer.sign(hash);
    if (signature && (cache = threadSignatureCache()) != nullptr) {
      cache->useSigner(identity);
      cache->store(hash, *signature);
    }
  }
  co_await logAndAddSignatureHeaders(reply, std::string_view(hashHex.data(), hashHex.size()),
                                     std::move(signature));
}

asio::awaitable<void> logAndAddSignatureHeaders(http::Reply& reply, std::string_view hashHex,
                                                std::expected<Signature, std::string> signature) {
  const std::string_view body = reply.body;
  const std::string_view failure = signature ? std::string_view() : signature.error();
  // The hash line and the body line, then the failure line when signing failed. They go in
  // before the headers: a reply leaves only once its lines are queued, so a log closed for good
  // at shutdown holds back exactly the replies it would not have recorded.
  const std::array<std::string_view, 12> lines{hashHex,  "\n",     "c.Response().Body(): ",
                                               body,     "\n",     "error ",
                                               failure,  " hash ", hashHex,
                                               " body ", body,     "\n"};
  co_await log::asyncWrite(std::span(lines).first(signature ? 5 : lines.size()));

  metrics::add(signature ? metrics::Counter::signed_ : metrics::Counter::signingFailed);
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

}  // namespace sigproxy::signing
