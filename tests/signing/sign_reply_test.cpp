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

#include "log/log.hpp"
#include "signing/hex.hpp"
#include "signing/keccak.hpp"

namespace sigproxy::signing {
namespace {

void runToEnd(io::Task<void> step) {
  asio::io_context context;
  asio::co_spawn(context, std::move(step), asio::detached);
  context.run();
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
  void sign(http::Reply& reply, const Signer& signer) {
    asio::io_context loop;
    asio::co_spawn(loop, signReply(reply, signer), asio::detached);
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

TEST_F(SignReplyTest, ARepeatedBodyIsSignedByTheKeyInUse) {
  const SigningKey otherKey = std::move(*parseSigningKey(std::string(64, '2')));
  const Hash32 hash = signedMessageHash("abc");
  const std::string otherSignature = hexEncode(*signHash(hash, otherKey));
  const KeySigner other{std::move(*parseSigningKey(std::string(64, '2')))};
  ASSERT_NE(otherSignature, kAbcSignature);

  const std::vector<std::pair<const Signer*, std::string_view>> turns = {
      {&signer_, kAbcSignature}, {&signer_, kAbcSignature}, {&other, otherSignature},
      {&other, otherSignature},  {&signer_, kAbcSignature},
  };
  for (const auto& [signer, signature] : turns) {
    http::Reply reply;
    reply.body = "abc";
    sign(reply, *signer);
    ASSERT_EQ(reply.headers.size(), 3u);
    EXPECT_EQ(reply.headers[2].value, signature);
  }
  EXPECT_EQ(logged(), [] {
    std::string line = std::string(kAbcHash) + "\nc.Response().Body(): abc\n";
    std::string lines;
    for (int i = 0; i < 5; ++i) lines += line;
    return lines;
  }()) << "a cached signature still logs the hash and the body";
}

TEST_F(SignReplyTest, FailedSigningAddsFourHeadersAndTheFailureLine) {
  http::Reply reply;
  reply.body = "line one\nline two";
  runToEnd(
      logAndAddSignatureHeaders(reply, kAbcHash, std::unexpected(std::string("signing failed"))));

  const http::HeaderList expected = {
      {"X-Proxybodyhash-Signaturecode", "500"},
      {"X-Proxybodyhash-Signatureerr", "signing failed"},
      {"X-Proxybodyhash", std::string(kAbcHash)},
      {"X-Proxybodyhash-Signature", ""},
  };
  EXPECT_EQ(reply.headers, expected);
  const std::string hashAndBody =
      std::string(kAbcHash) + "\nc.Response().Body(): line one\nline two\n";
  EXPECT_EQ(logged(), hashAndBody + "error signing failed hash " + std::string(kAbcHash) +
                          " body line one\nline two\n");
}

}  // namespace
}  // namespace sigproxy::signing
