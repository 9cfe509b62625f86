#include "signing/sign_reply.hpp"
#include "io/task.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <utility>
#include <vector>

#include "context_vectors.hpp"
#include "fake_signer.hpp"
#include "log/log.hpp"
#include "signing/context_settings.hpp"
#include "signing/hex.hpp"
#include "signing/keccak.hpp"

namespace sigproxy::signing {
namespace {

using fakes::FakeSigner;

// The clock of the context signatures made here.
std::uint64_t fixedNow = 0;
std::uint64_t fixedClock() {
  return fixedNow;
}

// Sends the log into memory for the life of the fixture.
class SignReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logFd_ = ::memfd_create("log", MFD_CLOEXEC);
    ASSERT_GE(logFd_, 0);
    log::setDescriptor(logFd_);
  }
  void TearDown() override {
    log::setDescriptor(STDOUT_FILENO);
    ::close(logFd_);
  }
  std::string logged() const {
    log::flush();
    std::string text(static_cast<std::size_t>(::lseek(logFd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(logFd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  }

  // Runs signReply to its end on an event loop of its own.
  void sign(http::Reply& reply) { sign(reply, signer_); }
  void sign(http::Reply& reply, const Signer& signer, const ContextSigning* context = nullptr,
            AnsweredRequest request = {}) {
    asio::io_context loop;
    asio::co_spawn(loop, signReply(reply, signer, nullptr, context, request), asio::detached);
    loop.run();
  }

  KeySigner signer_{std::move(*parseSigningKey(std::string(64, '1')))};
  int logFd_ = -1;
};

constexpr std::string_view kAbcHash =
    "e28f5ff58ff3f1b24d6ba6e3b3e95e49589e8dd59b91296e76189d6ad2857b22";
constexpr std::string_view kAbcSignature =
    "24a8e91328bd9e5129a9e258eb97154a1815ec87d8aa34c74875aafbd765a9d85db33d6cd5939d647c683b4ba54c"
    "59cb2ce5d1e2720c12e42a203b0f8d8b99f800";

// A key no other test signs with, so the thread's signature table holds nothing of it yet.
std::string freshKeyText() {
  static int made = 0;
  std::string text = std::to_string(++made);
  return std::string(64 - text.size(), '3') + text;
}

TEST_F(SignReplyTest, AppendsTheHeadersAfterTheUpstreamsAndLogsHashAndBody) {
  http::Reply reply;
  reply.body = "abc";
  reply.add("x-proxybodyhash", "from upstream");
  sign(reply);

  const http::HeaderList expected = {
      {"X-Proxybodyhash", "from upstream"},
      {"X-Proxybodyhash-Signaturecode", "200"},
      {"X-Proxybodyhash", std::string(kAbcHash)},
      {"X-Proxybodyhash-Signature", std::string(kAbcSignature)},
  };
  EXPECT_EQ(reply.headers, expected);
  EXPECT_EQ(reply.body, "abc");
  EXPECT_EQ(logged(), std::string(kAbcHash) + "\nc.Response().Body(): abc\n");
}

TEST_F(SignReplyTest, EmptyBodyIsSignedAndLoggedWithATrailingBlank) {
  http::Reply reply;
  sign(reply);
  ASSERT_EQ(reply.headers.size(), 3u);
  EXPECT_EQ(reply.headers[1].value,
            "5f35dce98ba4fba25530a026ed80b2cecdaa31091ba4958b99b52ea1d068adad");
  EXPECT_EQ(reply.headers[2].value.size(), 130u);
  EXPECT_EQ(logged(),
            "5f35dce98ba4fba25530a026ed80b2cecdaa31091ba4958b99b52ea1d068adad\n"
            "c.Response().Body(): \n");
}

// A repeated body is signed once per signer: the signer in use is asked again only after another
// one emptied the table, and never gets the other one's signatures.
TEST_F(SignReplyTest, ARepeatedBodyIsSignedOnceByTheKeyInUse) {
  FakeSigner first(freshKeyText(), FakeSigner::Answers::atOnce);
  FakeSigner second(freshKeyText(), FakeSigner::Answers::whenAwaited);

  struct Turn {
    const FakeSigner* signer;
    int firstCalls, secondCalls;  // after the turn
  };
  const std::vector<Turn> turns = {
      {&first, 1, 0}, {&first, 1, 0}, {&second, 1, 1}, {&second, 1, 1}, {&first, 2, 1},
  };
  std::vector<std::string> signatures;
  for (const Turn& turn : turns) {
    http::Reply reply;
    reply.body = "abc";
    sign(reply, *turn.signer);
    ASSERT_EQ(reply.headers.size(), 3u);
    ASSERT_EQ(reply.headers[0].value, "200");
    signatures.push_back(reply.headers[2].value);
    EXPECT_EQ(first.calls(), turn.firstCalls);
    EXPECT_EQ(second.calls(), turn.secondCalls);
  }
  EXPECT_EQ(signatures[0], signatures[1]);
  EXPECT_EQ(signatures[2], signatures[3]);
  EXPECT_NE(signatures[0], signatures[2]);
  EXPECT_EQ(signatures[4], signatures[0]);
  EXPECT_EQ(logged(), [] {
    std::string line = std::string(kAbcHash) + "\nc.Response().Body(): abc\n";
    std::string lines;
    for (int i = 0; i < 5; ++i) lines += line;
    return lines;
  }()) << "a cached signature still logs the hash and the body";
}

// Both ways a signer answers: at once (the key in this process) and awaited (a token).
class FailingSignerTest : public SignReplyTest,
                          public ::testing::WithParamInterface<FakeSigner::Answers> {};

TEST_P(FailingSignerTest, AFailureAddsFourHeadersAndTheFailureLineAndIsNeverKept) {
  const std::string keyText = freshKeyText();
  FakeSigner signer(keyText, GetParam());
  signer.failure = "C_Sign: CKR_DEVICE_REMOVED";
  http::Reply failed;
  failed.body = "line one\nline two";
  sign(failed, signer);

  const std::string hash = hexEncode(signedMessageHash(failed.body));
  const http::HeaderList expected = {
      {"X-Proxybodyhash-Signaturecode", "500"},
      {"X-Proxybodyhash-Signatureerr", "C_Sign: CKR_DEVICE_REMOVED"},
      {"X-Proxybodyhash", hash},
      {"X-Proxybodyhash-Signature", ""},
  };
  EXPECT_EQ(failed.headers, expected);
  const std::string hashAndBody = hash + "\nc.Response().Body(): line one\nline two\n";
  EXPECT_EQ(logged(), hashAndBody + "error C_Sign: CKR_DEVICE_REMOVED hash " + hash +
                          " body line one\nline two\n");

  // The same body once the signer works again: signed anew, and that signature is kept.
  signer.failure.clear();
  for (int turn = 0; turn < 2; ++turn) {
    http::Reply reply;
    reply.body = failed.body;
    sign(reply, signer);
    ASSERT_EQ(reply.headers.size(), 3u);
    EXPECT_EQ(reply.headers[0].value, "200");
    EXPECT_EQ(reply.headers[2].value,
              hexEncode(*signHash(signedMessageHash(failed.body), *parseSigningKey(keyText))));
  }
  EXPECT_EQ(signer.calls(), 2) << "the failure is tried again, the success is kept";
}

// The failure of the context signature has the body signature's form, in its own headers and
// line; each signature fails or succeeds by itself.
TEST_P(FailingSignerTest, AContextFailureIsReportedInItsOwnHeadersAndLine) {
  FakeSigner signer(freshKeyText(), GetParam());
  const ContextSigning context{.domainSeparator = domainSeparator({}), .unixSeconds = fixedClock};
  fixedNow = 1797790000;
  const AnsweredRequest request{.method = "GET", .path = "/price"};
  const std::string hash = hexEncode(signedMessageHash("abc"));

  signer.failure = "signing failed";
  http::Reply bothFailed;
  bothFailed.body = "abc";
  sign(bothFailed, signer, &context, request);
  const http::HeaderList expected = {
      {"X-Proxybodyhash-Signaturecode", "500"},
      {"X-Proxybodyhash-Signatureerr", "signing failed"},
      {"X-Proxybodyhash", hash},
      {"X-Proxybodyhash-Signature", ""},
      {"X-Proxycontext-Signaturecode", "500"},
      {"X-Proxycontext-Signatureerr", "signing failed"},
      {"X-Proxycontext-Signedat", "1797790000"},
      {"X-Proxycontext-Signature", ""},
  };
  EXPECT_EQ(bothFailed.headers, expected);
  EXPECT_EQ(logged(), hash + "\nc.Response().Body(): abc\nerror signing failed hash " + hash +
                          " body abc\ncontext error signing failed hash " + hash + "\n");

  // The body's signature is kept once made; a context signature failing afterwards fails alone.
  signer.failure.clear();
  http::Reply bothSigned;
  bothSigned.body = "abc";
  sign(bothSigned, signer, &context, request);
  signer.failure = "C_Sign: CKR_DEVICE_REMOVED";
  http::Reply contextFailed;
  contextFailed.body = "abc";
  sign(contextFailed, signer, &context, request);
  ASSERT_EQ(contextFailed.headers.size(), 7u);
  EXPECT_EQ(contextFailed.headers[0].value, "200");
  EXPECT_EQ(contextFailed.headers[2].value, bothSigned.headers[2].value);
  EXPECT_EQ(contextFailed.headers[3], (http::Header{"X-Proxycontext-Signaturecode", "500"}));
  EXPECT_EQ(contextFailed.headers[4],
            (http::Header{"X-Proxycontext-Signatureerr", "C_Sign: CKR_DEVICE_REMOVED"}));
  EXPECT_EQ(contextFailed.headers[6], (http::Header{"X-Proxycontext-Signature", ""}));
  EXPECT_EQ(signer.calls(), 5);
}

// A path that is not UTF-8 is never signed for: receivers hash a typed-data string as UTF-8, so
// no ordinary one could check the signature. The context fails by itself, without asking the
// signer; the body is signed as ever.
TEST_F(SignReplyTest, APathThatIsNotUtf8GetsAContextFailureAndABodySignature) {
  FakeSigner signer(freshKeyText(), FakeSigner::Answers::atOnce);
  const ContextSigning context{.domainSeparator = domainSeparator({}), .unixSeconds = fixedClock};
  fixedNow = 1797790000;
  const std::string hash = hexEncode(signedMessageHash("abc"));
  for (std::string_view path : {"/\xe9", "/caf\xc3\xa9\xff", "/\xc0\xaf"}) {
    SCOPED_TRACE(path);
    const int callsBefore = signer.calls();
    http::Reply reply;
    reply.body = "abc";
    sign(reply, signer, &context, {.method = "GET", .path = path});
    ASSERT_EQ(reply.headers.size(), 7u);
    EXPECT_EQ(reply.headers[0], (http::Header{"X-Proxybodyhash-Signaturecode", "200"}));
    EXPECT_EQ(reply.headers[1], (http::Header{"X-Proxybodyhash", hash}));
    EXPECT_EQ(reply.headers[2].value.size(), 130u);
    const http::HeaderList contextHeaders(reply.headers.begin() + 3, reply.headers.end());
    EXPECT_EQ(contextHeaders, (http::HeaderList{
                                  {"X-Proxycontext-Signaturecode", "500"},
                                  {"X-Proxycontext-Signatureerr",
                                   "the path is not UTF-8, and a typed-data string must be"},
                                  {"X-Proxycontext-Signedat", "1797790000"},
                                  {"X-Proxycontext-Signature", ""},
                              }));
    // The body's signature at most: a repeated body comes from the table.
    EXPECT_LE(signer.calls() - callsBefore, 1);
  }
  EXPECT_NE(logged().find("context error the path is not UTF-8, and a typed-data string must be "
                          "hash " +
                          hash + "\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(SignerAnswers, FailingSignerTest,
                         ::testing::Values(FakeSigner::Answers::atOnce,
                                           FakeSigner::Answers::whenAwaited),
                         [](const auto& info) {
                           return info.param == FakeSigner::Answers::atOnce ? "AtOnce"
                                                                            : "WhenAwaited";
                         });

// The known answers, signed the way the proxy signs a reply: the context headers follow the
// body's, in the domain the settings give.
TEST_F(SignReplyTest, TheContextSignatureMatchesTheKnownAnswers) {
  const std::vector<testdata::ContextVector> vectors = testdata::readContextVectors();
  ASSERT_EQ(vectors.size(), 7u);
  for (const testdata::ContextVector& v : vectors) {
    SCOPED_TRACE(v.method + " " + v.path);
    auto settings = parseContextSettings(
        {.signature = "on", .chainId = v.chainId, .verifyingContract = v.verifyingContract});
    ASSERT_TRUE(settings.has_value()) << settings.error();
    const ContextSigning context{.domainSeparator = domainSeparator(settings->domain),
                                 .unixSeconds = fixedClock};
    fixedNow = v.signedAt;
    http::Reply reply;
    reply.status = v.status;
    reply.body = v.body;
    sign(reply, signer_, &context,
         {.method = v.method, .path = v.path, .nonce = v.nonceHeader ? &*v.nonceHeader : nullptr});

    ASSERT_EQ(reply.headers.size(), 6u);
    EXPECT_EQ(reply.headers[1].value, v.bodyHash);
    const http::HeaderList expected = {
        {"X-Proxycontext-Signaturecode", "200"},
        {"X-Proxycontext-Signedat", std::to_string(v.signedAt)},
        {"X-Proxycontext-Signature", v.signature},
    };
    EXPECT_EQ(http::HeaderList(reply.headers.begin() + 3, reply.headers.end()), expected);
  }
}

// The time is part of what the context signature binds, so the signature table never answers for
// it: a repeated body costs one signature a reply, not two.
TEST_F(SignReplyTest, EveryReplyGetsAContextSignatureOfItsOwn) {
  FakeSigner signer(freshKeyText(), FakeSigner::Answers::atOnce);
  const ContextSigning context{.domainSeparator = domainSeparator({}), .unixSeconds = fixedClock};
  const AnsweredRequest request{.method = "GET", .path = "/feed"};
  struct Turn {
    std::uint64_t now;
    int calls;  // after the turn
  };
  std::vector<std::string> signatures;
  for (const Turn turn : {Turn{100, 2}, Turn{100, 3}, Turn{101, 4}}) {
    fixedNow = turn.now;
    http::Reply reply;
    reply.body = "abc";
    sign(reply, signer, &context, request);
    ASSERT_EQ(reply.headers.size(), 6u);
    EXPECT_EQ(reply.headers[4].value, std::to_string(turn.now));
    signatures.push_back(reply.headers[5].value);
    EXPECT_EQ(signer.calls(), turn.calls);
  }
  EXPECT_EQ(signatures[0], signatures[1]) << "the same time and key give the same signature";
  EXPECT_NE(signatures[1], signatures[2]);
}

}  // namespace
}  // namespace sigproxy::signing
