/*
 * Checks the verification of a captured reply against a signing address and the request it is
 * expected to answer. A known answer supplies both sides: capturedReplyOf builds the reply from it
 * and expectationsOf the matching request, domain and clock, so the pair verifies until a case
 * changes one of them. The failure cases compare the whole error text, so a change of wording has
 * to be made here too. Some cases reach headers by position, which ties them to the order
 * capturedReplyOf writes.
 */
#include "keytool/verify.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "../signing/context_vectors.hpp"
#include "signing/context_settings.hpp"
#include "signing/hex.hpp"
#include "signing/signing_key.hpp"

namespace sigproxy::keytool {
namespace {

// The address of the key of 64 ones. A successful verification is compared with it character for
// character, so the mixed case of the letters counts.
constexpr std::string_view kAddress = "0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A";

// The reply of a known answer as the proxy sends it: both signatures by the key of 64 ones.
CapturedReply capturedReplyOf(const testdata::ContextVector& v) {
  auto key = signing::parseSigningKey(std::string(64, '1'));
  // The body signature is made here, but the context signature is copied from the known answer, so
  // a verified reply shows agreement with the recorded signature and not merely with this build's
  // own signing.
  const auto bodySignature = signing::signHash(signing::signedMessageHash(v.body), *key);
  // The order matters to the cases below: resize(3) keeps just the body headers, index 4 is the
  // signing time and index 5 the context signature.
  return CapturedReply{
      .headers = {{"X-Proxybodyhash-Signaturecode", "200"},
                  {"X-Proxybodyhash", v.bodyHash},
                  {"X-Proxybodyhash-Signature", signing::hexEncode(*bodySignature)},
                  {"X-Proxycontext-Signaturecode", "200"},
                  {"X-Proxycontext-Signedat", std::to_string(v.signedAt)},
                  {"X-Proxycontext-Signature", v.signature}},
      .body = v.body,
      .status = v.status};
}

// Signs `reply`'s context anew for `expected` at `signedAt` with the same key: a reply that
// verifies but for its time.
void resignAt(CapturedReply& reply, const ContextExpectations& expected, std::uint64_t signedAt) {
  auto key = signing::parseSigningKey(std::string(64, '1'));
  // contextNonce takes a pointer, null when no nonce is expected, so the nonce is held in a string
  // that lives until the digest is made.
  const std::optional<std::string> nonce(expected.nonce);
  // Method, path, nonce and domain come from the expectations, status and body from the reply, so
  // a change to either has to come before this call to be covered by the signature.
  const signing::Hash32 digest =
      signing::signedReplyDigest(signing::domainSeparator(expected.domain),
                                 {.method = expected.method,
                                  .path = expected.path,
                                  .status = static_cast<std::uint16_t>(reply.status),
                                  .bodyHash = signing::signedMessageHash(reply.body),
                                  .signedAt = signedAt,
                                  .nonce = signing::contextNonce(nonce ? &*nonce : nullptr)});
  // Time and signature are replaced together, as the digest covers the time. Both are found by
  // position, so the reply must still have the headers capturedReplyOf gave it.
  reply.headers[4].value = std::to_string(signedAt);
  reply.headers[5].value = signing::hexEncode(*signing::signHash(digest, *key));
}

ContextExpectations expectationsOf(const testdata::ContextVector& v) {
  auto settings = signing::parseContextSettings(
      {.chainId = v.chainId, .verifyingContract = v.verifyingContract});
  // The clock stands 10 s after signing, well inside the 3600 s. A signing time near the top of 64
  // bits would wrap: 18446744073709551615 + 10 gives 9, and taking the larger value keeps the
  // clock at the signing time instead of far behind it.
  return ContextExpectations{.method = v.method,
                             .path = v.path,
                             .nonce = v.nonceHeader,
                             .domain = settings->domain,
                             .maxAge = 3600,
                             .now = std::max(v.signedAt, v.signedAt + 10)};
}

TEST(VerifyContext, EveryKnownAnswerVerifiesForItsOwnRequest) {
  for (const testdata::ContextVector& v : testdata::readContextVectors()) {
    SCOPED_TRACE(v.method + " " + v.path);
    const ContextExpectations expected = expectationsOf(v);
    auto verified = verifyCapturedReply(capturedReplyOf(v), kAddress, &expected);
    // error() is evaluated only when the assertion fails, the one case in which there is an error
    // to read.
    ASSERT_TRUE(verified.has_value()) << verified.error();
    EXPECT_EQ(*verified, kAddress);
  }
}

TEST(VerifyContext, SaysWhichCheckFailed) {
  const std::vector<testdata::ContextVector> vectors = testdata::readContextVectors();
  const testdata::ContextVector& quote = vectors[1];  // POST /quote, 201, nonce challenge-7f3a
  // The texts below spell out this vector's path, status, nonce and time, so a reordered vector
  // list stops the test here instead of failing case by case.
  ASSERT_EQ(quote.path, "/quote");
  const std::string mismatch =
      "context signature mismatch: not signed for {} in this domain (another request, nonce or "
      "domain)";
  // Works on a copy, as replace changes the string in place. The text names the request that was
  // expected and not the part that differs, so a changed chain or time reports the same request as
  // the one signed.
  const auto mismatchFor = [&](std::string_view request) {
    std::string text = mismatch;
    return text.replace(text.find("{}"), 2, request);
  };
  const std::string nonce = "nonce \"challenge-7f3a\"";
  struct Case {
    const char* name;
    // Applied to a fresh reply and fresh expectations, so a case states just its difference from
    // the pair that verifies.
    std::function<void(CapturedReply&, ContextExpectations&)> change;
    std::string error;  // empty: verifies
  };
  // Both time limits are inclusive. For a reply signed at 1797790001 with a maximum age of 3600, a
  // clock at +3600 passes and +3601 is refused; a clock at 1797789941 is 60 s behind and passes,
  // while 1797789940 makes it 61 and is refused.
  std::vector<Case> cases = {
      {"as signed", [](CapturedReply&, ContextExpectations&) {}, ""},
      {"another method", [](CapturedReply&, ContextExpectations& e) { e.method = "GET"; },
       mismatchFor("GET /quote, status 201, " + nonce)},
      {"another path", [](CapturedReply&, ContextExpectations& e) { e.path = "/quote/"; },
       mismatchFor("POST /quote/, status 201, " + nonce)},
      {"another nonce", [](CapturedReply&, ContextExpectations& e) { e.nonce = "challenge-7f3b"; },
       mismatchFor("POST /quote, status 201, nonce \"challenge-7f3b\"")},
      {"no nonce expected", [](CapturedReply&, ContextExpectations& e) { e.nonce.reset(); },
       mismatchFor("POST /quote, status 201, no nonce")},
      {"another status", [](CapturedReply& r, ContextExpectations&) { r.status = 200; },
       mismatchFor("POST /quote, status 200, " + nonce)},
      {"another chain",
       [](CapturedReply&, ContextExpectations& e) { e.domain.chainId = signing::Hash32{}; },
       mismatchFor("POST /quote, status 201, " + nonce)},
      {"time changed",
       [](CapturedReply& r, ContextExpectations&) { r.headers[4].value = "1797790000"; },
       mismatchFor("POST /quote, status 201, " + nonce)},
      {"exactly max-age old",
       [](CapturedReply&, ContextExpectations& e) { e.now = 1797790001 + 3600; }, ""},
      {"older than max-age",
       [](CapturedReply&, ContextExpectations& e) { e.now = 1797790001 + 3601; },
       "context signature too old: signed at 1797790001, 3601 s ago, more than --max-age 3600"},
      {"no age asked",
       [](CapturedReply&, ContextExpectations& e) {
         e.now = 1797790001 + 86400;
         // A day is far over the 3600 s that expectationsOf sets; dropping the limit is what lets
         // this reply verify.
         e.maxAge.reset();
       },
       ""},
      {"ahead within the skew", [](CapturedReply&, ContextExpectations& e) { e.now = 1797789941; },
       ""},
      {"ahead beyond the skew", [](CapturedReply&, ContextExpectations& e) { e.now = 1797789940; },
       "context signature from the future: signed at 1797790001, 61 s ahead of this clock, more "
       "than the 60 s allowed for clock skew"},
      {"failed",
       [](CapturedReply& r, ContextExpectations&) {
         r.headers.resize(3);
         r.headers.push_back({"X-Proxycontext-Signaturecode", "500"});
         r.headers.push_back({"X-Proxycontext-Signatureerr", "signing failed"});
         r.headers.push_back({"X-Proxycontext-Signedat", "1797790001"});
         // The signature is empty, yet the expected error quotes the code and the reason: a
         // failure the proxy reports must not show up as a malformed signature.
         r.headers.push_back({"X-Proxycontext-Signature", ""});
       },
       "the proxy did not make the context signature: code 500, signing failed"},
      {"a path no receiver could check",
       [](CapturedReply&, ContextExpectations& e) { e.path = "/\xe9"; },
       "no context signature can be checked for --path \"/\\xe9\": the path is not UTF-8, and a "
       "typed-data string must be"},
      {"none", [](CapturedReply& r, ContextExpectations&) { r.headers.resize(3); },
       "the reply has no context signature (no X-Proxycontext-Signaturecode header)"},
      {"no status line", [](CapturedReply& r, ContextExpectations&) { r.status = 0; },
       "the capture has no status line, and the context signature binds the status"},
      // Ahead of the clock is refused whether or not an age is asked.
      {"no age asked, an hour ahead",
       [](CapturedReply&, ContextExpectations& e) {
         e.now = 1797790001 - 3600;
         e.maxAge.reset();
       },
       "context signature from the future: signed at 1797790001, 3600 s ahead of this clock, "
       "more than the 60 s allowed for clock skew"},
      {"no age asked, within the skew",
       [](CapturedReply&, ContextExpectations& e) {
         e.now = 1797790001 - 60;
         e.maxAge.reset();
       },
       ""},
      {"no age asked, the largest time",
       [](CapturedReply& r, ContextExpectations& e) {
         e.maxAge.reset();
         // Signed anew so that nothing but the time is wrong. The clock is at 1797790011, and
         // 18446744073709551615 less that is the 18446744071911761604 s in the message;
         // subtracting the other way round would wrap to 1797790012 and look like an ordinary age.
         resignAt(r, e, std::numeric_limits<std::uint64_t>::max());
       },
       "context signature from the future: signed at 18446744073709551615, 18446744071911761604 "
       "s ahead of this clock, more than the 60 s allowed for clock skew"},
      {"two times",
       [](CapturedReply& r, ContextExpectations&) {
         // The same value as the first header, so the repeat alone is the reason for refusal.
         r.headers.push_back({"X-Proxycontext-Signedat", "1797790001"});
       },
       "the reply has more than one X-Proxycontext-Signedat header"},
      {"another time in front",
       [](CapturedReply& r, ContextExpectations&) {
         // Here the two differ: a reader taking the first header would see 1797790002, one taking
         // the last the signed time.
         r.headers.insert(r.headers.begin(), {"X-Proxycontext-Signedat", "1797790002"});
       },
       "the reply has more than one X-Proxycontext-Signedat header"},
  };
  // Only the digits the proxy writes: a time another parser could read otherwise is refused
  // before the signature is looked at.
  for (std::string_view text : {"-1", "01797790001", "0x6b2a1e31", "+1797790001", "1797790001 0",
                                "1 797790001", "1797790001.0", "", "18446744073709551616"}) {
    // The lambda runs after this loop has ended, so it captures the view by value; the literal
    // behind it lasts as long as the program. The last text, 18446744073709551616, is one more
    // than 64 bits can hold.
    cases.push_back(
        {"time written otherwise",
         [text](CapturedReply& r, ContextExpectations&) { r.headers[4].value = std::string(text); },
         "malformed X-Proxycontext-Signedat: expected Unix seconds in decimal without "
         "leading zeros, got \"" +
             std::string(text) + "\""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedReply reply = capturedReplyOf(quote);
    ContextExpectations expected = expectationsOf(quote);
    c.change(reply, expected);
    auto verified = verifyCapturedReply(reply, kAddress, &expected);
    if (c.error.empty()) {
      EXPECT_TRUE(verified.has_value()) << verified.error();
    } else {
      // Reading error() from a result that holds a value is undefined, so this has to end the test
      // and not just record a failure.
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), c.error);
    }
  }
}

// The context signature binds the status, so the capture keeps the final one.
TEST(VerifyContext, TheCaptureKeepsTheFinalStatus) {
  // An interim 100 gives way to the 404 after it, bare line feeds and a missing reason phrase are
  // accepted, and a capture without a status line parses with status 0, the value the "no status
  // line" case above refuses.
  const struct {
    std::string_view text;
    int status;
  } cases[] = {
      {"HTTP/1.1 201 Created\r\nA: b\r\n\r\nbody", 201},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\n", 404},
      {"HTTP/1.1 204\n\n", 204},
      {"A: b\n\nbody", 0},
  };
  for (const auto& c : cases) {
    auto reply = parseCapturedReply(c.text);
    ASSERT_TRUE(reply.has_value()) << c.text;
    EXPECT_EQ(reply->status, c.status) << c.text;
  }
}

}  // namespace
}  // namespace sigproxy::keytool
