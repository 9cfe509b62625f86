#include "signing/context_signature.hpp"

#include <gtest/gtest.h>

#include "context_vectors.hpp"
#include "signing/context_settings.hpp"
#include "signing/hex.hpp"

namespace sigproxy::signing {
namespace {

// Each step of the typed-data digest against the known answers, so a wrong word shows where
// it goes wrong; the signatures themselves are checked where replies are signed.
TEST(ContextSignature, NonceAndDigestMatchTheKnownAnswers) {
  for (const testdata::ContextVector& v : testdata::readContextVectors()) {
    SCOPED_TRACE(v.method + " " + v.path);
    auto settings =
        parseContextSettings({.chainId = v.chainId, .verifyingContract = v.verifyingContract});
    ASSERT_TRUE(settings.has_value()) << settings.error();
    const Hash32 bodyHash = signedMessageHash(v.body);
    EXPECT_EQ(hexEncode(bodyHash), v.bodyHash);
    const Hash32 nonce = contextNonce(v.nonceHeader ? &*v.nonceHeader : nullptr);
    EXPECT_EQ(hexEncode(nonce), v.nonce);
    const Hash32 digest =
        signedReplyDigest(domainSeparator(settings->domain),
                          SignedReply{.method = v.method,
                                      .path = v.path,
                                      .status = static_cast<std::uint16_t>(v.status),
                                      .bodyHash = bodyHash,
                                      .signedAt = v.signedAt,
                                      .nonce = nonce});
    EXPECT_EQ(hexEncode(digest), v.digest);
  }
}

}  // namespace
}  // namespace sigproxy::signing
