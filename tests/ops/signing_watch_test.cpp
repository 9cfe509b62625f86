// How signing a relayed reply is counted and what readiness learns of it, driven through the
// real reply signer with a signer that fails, one that works, and the signature cache.

#include "ops/signing_watch.hpp"
#include "io/task.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "log/log.hpp"
#include "metrics/counters.hpp"
#include "metrics/signing_health.hpp"
#include "proxy/relay_metrics.hpp"

namespace sigproxy::ops {
namespace {

// A token that has gone away: every attempt fails with its text.
class FailingSigner final : public signing::Signer {
 public:
  explicit FailingSigner(const signing::Signer& keyOf) : keyOf_(keyOf) {}
  io::Task<signing::SignResult> sign(signing::Hash32) const override {
    co_return std::unexpected(std::string("C_Sign: CKR_DEVICE_REMOVED"));
  }
  const secp256k1_pubkey& publicKey() const override { return keyOf_.publicKey(); }

 private:
  const signing::Signer& keyOf_;
};

class SigningWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logFd_ = ::memfd_create("log", MFD_CLOEXEC);
    ASSERT_GE(logFd_, 0);
    log::setDescriptor(logFd_);
    metrics::signingHealth().recordSuccess();
  }
  void TearDown() override {
    log::flush();
    log::setDescriptor(STDOUT_FILENO);
    ::close(logFd_);
    metrics::signingHealth().recordSuccess();
  }

  // Signs a reply with `body` as the request handler does, and counts it.
  proxy::SigningAttempts relay(const signing::Signer& signer, const std::string& body) {
    http::Reply reply;
    reply.body = body;
    std::optional<proxy::SigningAttempts> attempts;
    asio::io_context loop;
    asio::co_spawn(loop, signWatched(signer, reply, nullptr),
                   [&](std::exception_ptr, proxy::SigningAttempts made) { attempts = made; });
    loop.run();
    proxy::countSigning(reply, *attempts);
    return *attempts;
  }

  signing::KeySigner key_{std::move(*signing::parseSigningKey(std::string(64, '2')))};
  FailingSigner failing_{key_};
  int logFd_ = -1;
};

TEST_F(SigningWatchTest, EachReplyCountsOnceAndReadinessFollowsTheLatestAttempt) {
  const metrics::Snapshot before = metrics::snapshot();
  const std::string unique = "signing watch " + std::to_string(::getpid());

  proxy::SigningAttempts failed = relay(failing_, unique + " a");
  EXPECT_TRUE(failed.made);
  EXPECT_EQ(failed.failure, "C_Sign: CKR_DEVICE_REMOVED");
  EXPECT_EQ(metrics::signingHealth().failure(), "C_Sign: CKR_DEVICE_REMOVED");

  // A failure is never cached: the same body fails again, as an attempt.
  EXPECT_TRUE(relay(failing_, unique + " a").made);

  proxy::SigningAttempts signedNow = relay(key_, unique + " b");
  EXPECT_TRUE(signedNow.made);
  EXPECT_EQ(signedNow.failure, std::nullopt);
  EXPECT_EQ(metrics::signingHealth().failure(), std::nullopt);

  // The token fails again; a reply served from the cache asks nothing of it and so does not
  // make signing look healthy.
  relay(failing_, unique + " c");
  proxy::SigningAttempts cached = relay(key_, unique + " b");
  EXPECT_FALSE(cached.made);
  EXPECT_EQ(metrics::signingHealth().failure(), "C_Sign: CKR_DEVICE_REMOVED");

  const metrics::Snapshot after = metrics::snapshot();
  const auto rose = [&](metrics::Counter counter) { return after[counter] - before[counter]; };
  EXPECT_EQ(rose(metrics::Counter::signingFailed), 3u);
  EXPECT_EQ(rose(metrics::Counter::signed_), 1u);
  EXPECT_EQ(rose(metrics::Counter::signatureCached), 1u);
}

}  // namespace
}  // namespace sigproxy::ops
