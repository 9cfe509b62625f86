// The signing key never leaks: not on either output stream, not in any reply, not in the
// process's environment once read, not through a core dump or a same-user debugger; and key
// settings that do not decipher to a key stop start-up before anything listens.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

TEST_F(RelayTest, NoStreamOrReplyCarriesKeyMaterial) {
  upstream.answerWithSequence(
      {okAnswer("hello"), {"HTTP/1.1 200 OK\r\n\r\nuntil close", AfterAnswer::close}});
  std::string replies;
  for (const char* request :
       {"GET /a HTTP/1.1\r\nHost: a\r\n\r\n", "POST /b?key=1 HTTP/1.1\r\nHost: a\r\n\r\n",
        "get /bad HTTP/1.1\r\nHost: a\r\n\r\n",
        "OPTIONS /c HTTP/1.1\r\nOrigin: http://x\r\nAccess-Control-Request-Method: PUT\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
    replies += exchange(port(), request).raw;
  }
  EXPECT_NE(replies.find("X-Proxybodyhash-Signature: "), std::string::npos);
  EXPECT_TRUE(holdsNoKeyMaterial("the replies", replies));
  EXPECT_TRUE(holdsNoKeyMaterial("standard output", proxy->stdoutText()));
  EXPECT_TRUE(holdsNoKeyMaterial("standard error", proxy->stderrText()));
}

TEST_F(RelayTest, EnvironmentNoLongerShowsTheKeySettings) {
  ASSERT_EQ(exchange(port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n").status, 200);
  std::string environment = fileContents("/proc/" + std::to_string(proxy->pid()) + "/environ");
  ASSERT_FALSE(environment.empty()) << "cannot read the proxy's environment";
  EXPECT_TRUE(holdsNoKeyMaterial("/proc/<pid>/environ", environment));
  EXPECT_EQ(environment.find(TestKey::cipherPrivateKey().substr(0, 16)), std::string::npos);
  EXPECT_EQ(environment.find(TestKey::aesKey().substr(0, 16)), std::string::npos);
}

// The kernel hands the /proc entries of a process that is not dumpable to root instead of to
// the process's own user, which is what keeps a same-user debugger or core dump out. Run as
// root, the proxy is started under another user so the two owners differ.
TEST(KeyHygieneTest, ProcessIsNotDumpable) {
  ScriptedUpstream upstream;
  ProcessOptions options;
  options.args = {"-listenPort", "0", "-upstreamPort", std::to_string(upstream.port())};
  uid_t expectedUser = ::getuid();
  if (::getuid() == 0) {
    std::string setpriv = onPath("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "setpriv is needed to run the proxy as another user";
    constexpr uid_t kNobody = 65534;
    expectedUser = kNobody;
    options.args.insert(options.args.begin(),
                        {"--reuid=65534", "--regid=65534", "--clear-groups", proxyBinary()});
    options.binary = setpriv;
  }
  ProxyProcess proxy(std::move(options));
  ASSERT_TRUE(proxy.ready()) << proxy.describe();

  const std::string status = fileContents("/proc/" + std::to_string(proxy.pid()) + "/status");
  std::size_t uidLine = status.find("\nUid:\t");
  ASSERT_NE(uidLine, std::string::npos);
  EXPECT_EQ(std::stoul(status.substr(uidLine + 6)), expectedUser)
      << "the proxy runs as someone else";
  struct stat entry = {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(proxy.pid()) + "/environ").c_str(), &entry), 0);
  EXPECT_EQ(entry.st_uid, 0u) << "the proxy is dumpable";
}

struct BadKeyCase {
  const char* name;
  std::string cipherPrivateKey;
  std::string aesKey;
};

// The first deciphered byte flipped whole: no longer a hexadecimal digit.
std::string withFirstByteFlipped(std::string hex) {
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 2; ++i) {
    int value = std::stoi(hex.substr(static_cast<std::size_t>(i), 1), nullptr, 16);
    hex[static_cast<std::size_t>(i)] = digits[15 - value];
  }
  return hex;
}

class BadKeyTest : public ::testing::TestWithParam<BadKeyCase> {};

TEST_P(BadKeyTest, StopsStartUpBeforeTheListenPortOpens) {
  const BadKeyCase& c = GetParam();
  const int listenPort = unusedLoopbackPort();
  ExitResult result = runToExit({"-listenPort", std::to_string(listenPort), "-upstreamPort",
                                 std::to_string(unusedLoopbackPort())},
                                {{"CipherPrivateKey", c.cipherPrivateKey}, {"key", c.aesKey}});
  ASSERT_TRUE(result.status.has_value()) << "still running";
  EXPECT_FALSE(result.signalled);
  EXPECT_EQ(*result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(result.err.empty());
  EXPECT_TRUE(holdsNoKeyMaterial("standard error", result.err));
  RawClient probe(listenPort);
  EXPECT_FALSE(probe.connected()) << "something listens on the port";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BadKeyTest,
    ::testing::Values(
        BadKeyCase{"FlippedCiphertextByte", withFirstByteFlipped(TestKey::cipherPrivateKey()),
                   TestKey::aesKey()},
        BadKeyCase{"WrongAesKey", TestKey::cipherPrivateKey(), "fedcba9876543210fedcba9876543210"},
        BadKeyCase{"ShortAesKey", TestKey::cipherPrivateKey(), TestKey::aesKey().substr(0, 31)},
        BadKeyCase{"CiphertextOfAnotherLength", TestKey::cipherPrivateKey().substr(0, 64),
                   TestKey::aesKey()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sigproxy::blackbox
