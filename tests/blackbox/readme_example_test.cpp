// The README's JavaScript examples (ethers' hashMessage, and Keccak-256 over the raw bytes with
// @noble/hashes for large bodies), run as a user would run them: Node with the versions pinned
// in tests/js, against the real proxy and a scripted service on loopback. The examples are taken
// from the README itself, so the two cannot drift apart.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "keytool/address.hpp"
#include "node_package.hpp"
#include "signing/signing_key.hpp"

namespace sigproxy::blackbox {
namespace {

namespace fs = std::filesystem;

// The block of README.md that starts with the example's own first line, "// NAME".
std::string readmeExample(std::string_view name) {
  const std::string readme = fileContents(SIGPROXY_DOCS_DIR "/receivers.md");
  const std::string start = "```js\n// " + std::string(name) + ":";
  const std::size_t from = readme.find(start);
  if (from == std::string::npos) return {};
  const std::size_t code = from + 6;
  const std::size_t end = readme.find("\n```", code);
  if (end == std::string::npos) return {};
  return readme.substr(code, end - code + 1);
}

// What the service answers at /price, and the same gzip-compressed (made with Python's gzip,
// mtime 0), which it sends to a caller that accepts gzip, as a compressing service would.
constexpr std::string_view kPrice = "{\"symbol\":\"ETH\",\"price\":\"3120.55\"}\n";
const std::string kGzippedPrice(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\xae\xcc\x4d\xca\xcf\x51\xb2\x52\x72\x0d"
    "\xf1\x50\xd2\x51\x2a\x28\xca\x4c\x4e\x05\xf2\x8c\x0d\x8d\x0c\xf4\x4c\x4d\x95\x6a\xb9\x00\xb4"
    "\x51\xf1\x25\x23\x00\x00\x00",
    53);

bool acceptsGzip(std::string request) {
  for (char& c : request) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = request.find("\r\naccept-encoding:");
  return at != std::string::npos &&
         request.substr(at, request.find("\r\n", at + 2) - at).find("gzip") != std::string::npos;
}

// A binary body large enough that hashing it is most of a receiver's time: every byte value.
std::string largeBody() {
  std::string body(256 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return body;
}

TEST(ReadmeExample, BothVerifiersAcceptARelayedReplyAndNameAnotherSigner) {
  const std::vector<std::string> names = {"verify.mjs", "verify-fast.mjs"};
  for (const std::string& name : names)
    ASSERT_FALSE(readmeExample(name).empty())
        << "docs/receivers.md has no ```js block starting with // " << name;
  const NodePackage setup = installNodePackage(SIGPROXY_JS_PACKAGE_DIR, SIGPROXY_JS_WORK_DIR);
  if (!setup.skipReason.empty()) GTEST_SKIP() << setup.skipReason;

  const std::string large = largeBody();
  ScriptedUpstream upstream;
  upstream.answerWith([&large](UpstreamConn& conn) {
    if (requestTarget(conn.request()) == "/large") {
      conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                 std::to_string(large.size()) + "\r\n\r\n" + large);
      return;
    }
    const bool gzip = acceptsGzip(conn.request());
    const std::string body = gzip ? kGzippedPrice : std::string(kPrice);
    conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
               std::string(gzip ? "Content-Encoding: gzip\r\n" : "") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  auto proxy = ProxyProcess::forUpstream(upstream.port());
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  const std::string base = "http://127.0.0.1:" + std::to_string(proxy->port());

  auto key = signing::parseSigningKey(TestKey::keyText());
  ASSERT_TRUE(key.has_value());
  const std::string signer = keytool::checksummedAddress(key->publicKey());
  std::string lowerSigner = signer;
  for (char& c : lowerSigner) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path script = fs::path(setup.dir) / name;
    std::ofstream(script, std::ios::binary) << readmeExample(name);
    const std::size_t asked = upstream.requests().size();

    for (const char* path : {"/price", "/large"}) {
      ExitResult ok =
          runNode(setup, {script.string(), base + path, lowerSigner}, std::chrono::seconds(30));
      EXPECT_EQ(ok.status, 0) << path << ": " << ok.out << ok.err;
      EXPECT_EQ(ok.out, "ok " + signer + "\n") << path << ": " << ok.err;
    }
    ASSERT_TRUE(upstream.waitForRequests(asked + 1));
    EXPECT_FALSE(acceptsGzip(upstream.requests()[asked]))
        << "the example asks for the body uncompressed";

    // Another signer expected: the example refuses the reply.
    ExitResult other = runNode(
        setup, {script.string(), base + "/price", "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"},
        std::chrono::seconds(30));
    EXPECT_NE(other.status, 0);
    EXPECT_NE(other.err.find("signed by " + signer), std::string::npos) << other.err;
  }
}

}  // namespace
}  // namespace sigproxy::blackbox
