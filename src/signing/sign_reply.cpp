#include "signing/sign_reply.hpp"

#include <array>

#include "log/log.hpp"
#include "platform/metrics/counters.hpp"
#include "signing/hex.hpp"
#include "signing/keccak.hpp"

namespace sigproxy::signing {

void signReply(http::Reply& reply, const SigningKey& key) {
  metrics::ScopedTimer signingTime(metrics::Timing::signing);
  const std::string_view body = reply.body;
  const Hash32 hash = signedMessageHash(body);
  std::array<char, 2 * hash.size()> hashHex;
  hexEncodeTo(hash, hashHex.data());
  const std::string_view hashText(hashHex.data(), hashHex.size());

  log::write({hashText, "\n", "c.Response().Body(): ", body, "\n"});
  addSignatureHeaders(reply, hashText, signHash(hash, key));
}

void addSignatureHeaders(http::Reply& reply, std::string_view hashHex,
                         const std::expected<Signature, std::string>& signature) {
  metrics::add(signature ? metrics::Counter::signed_ : metrics::Counter::signingFailed);
  std::array<char, 2 * sizeof(Signature)> signatureHex;
  std::string_view signatureText;
  if (signature) {
    hexEncodeTo(*signature, signatureHex.data());
    signatureText = std::string_view(signatureHex.data(), signatureHex.size());
    reply.add(kSignatureCodeHeader, "200");
  } else {
    log::write({"error ", signature.error(), " hash ", hashHex, " body ", reply.body, "\n"});
    reply.add(kSignatureCodeHeader, "500");
    reply.add(kSignatureErrorHeader, signature.error());
  }
  reply.add(kBodyHashHeader, hashHex);
  reply.add(kSignatureHeader, signatureText);
}

}  // namespace sigproxy::signing
