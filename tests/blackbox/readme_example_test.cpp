// The README's JavaScript example, run as a user would run it: Node with the ethers version
// pinned in tests/js, against the real proxy and a scripted service on loopback. The example is
// taken from the README itself, so the two cannot drift apart.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "keytool/address.hpp"
#include "signing/signing_key.hpp"

namespace sigproxy::blackbox {
namespace {

namespace fs = std::filesystem;

// The block of README.md that starts with the example's own first line.
std::string readmeExample() {
  const std::string readme = fileContents(SIGPROXY_README);
  const std::string start = "```js\n// verify.mjs";
  const std::size_t from = readme.find(start);
  if (from == std::string::npos) return {};
  const std::size_t code = from + 6;
  const std::size_t end = readme.find("\n```", code);
  if (end == std::string::npos) return {};
  return readme.substr(code, end - code + 1);
}

// Node's tools get no key settings: they are not the proxy.
const EnvOverrides kNoKeySettings = {{"CipherPrivateKey", std::nullopt}, {"key", std::nullopt}};

ExitResult runTool(const std::string& binary, std::vector<std::string> args,
                   std::chrono::seconds timeout) {
  ProcessOptions options;
  options.binary = binary;
  options.args = std::move(args);
  options.env = kNoKeySettings;
  ProxyProcess tool(options, /*waitForPort=*/false);
  return tool.waitForExit(timeout);
}

// What npm gave as its reason: its first error line (npm prints the error code there).
std::string outcomeOf(const ExitResult& run, std::chrono::seconds timeout) {
  if (!run.status) return "no answer within " + std::to_string(timeout.count()) + " s";
  std::istringstream lines(run.err + run.out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("npm error") || line.starts_with("npm ERR!")) return line;
  return "exit status " + std::to_string(*run.status);
}

// A folder under the build tree with the pinned ethers installed, or why there is none. Installs
// only what the lock file names, checked against its hashes, and runs no install scripts.
struct NodeSetup {
  std::string node;
  std::string dir;
  std::string skipReason;
};

NodeSetup prepareNode() {
  NodeSetup setup;
  setup.node = onPath("node");
  const std::string npm = onPath("npm");
  if (setup.node.empty() || npm.empty()) {
    setup.skipReason = "node and npm are needed (scripts/install-deps.sh --test installs them)";
    return setup;
  }
  const fs::path source = SIGPROXY_JS_PACKAGE_DIR, work = SIGPROXY_JS_WORK_DIR;
  setup.dir = work.string();
  const bool installed =
      fs::exists(work / "node_modules" / ".package-lock.json") &&
      fileContents(work / "package-lock.json") == fileContents(source / "package-lock.json");
  if (installed) return setup;

  fs::create_directories(work);
  for (const char* name : {"package.json", "package-lock.json"})
    fs::copy_file(source / name, work / name, fs::copy_options::overwrite_existing);
  const std::chrono::seconds pingTimeout(30), installTimeout(80);
  ExitResult ping = runTool(npm, {"ping", "--prefix", setup.dir, "--fetch-retries=1"}, pingTimeout);
  if (ping.status != 0) {
    setup.skipReason =
        "npm cannot reach its registry, so ethers cannot be installed and the README example "
        "was not run (npm ping: " +
        outcomeOf(ping, pingTimeout) + ")";
    return setup;
  }
  ExitResult install = runTool(npm,
                               {"ci", "--prefix", setup.dir, "--ignore-scripts", "--no-audit",
                                "--no-fund", "--loglevel=error"},
                               installTimeout);
  if (install.status != 0) {
    ADD_FAILURE() << "npm ci in " << setup.dir << " failed:\n" << install.out << install.err;
    setup.skipReason = "npm ci failed";
  }
  return setup;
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

TEST(ReadmeExample, VerifiesARelayedReplyWithNodeAndEthers) {
  const std::string example = readmeExample();
  ASSERT_FALSE(example.empty()) << "README.md has no ```js block starting with // verify.mjs";
  NodeSetup setup = prepareNode();
  if (!setup.skipReason.empty()) GTEST_SKIP() << setup.skipReason;
  const fs::path script = fs::path(setup.dir) / "verify.mjs";
  std::ofstream(script, std::ios::binary) << example;

  ScriptedUpstream upstream;
  upstream.answerWith([](UpstreamConn& conn) {
    const bool gzip = acceptsGzip(conn.request());
    const std::string body = gzip ? kGzippedPrice : std::string(kPrice);
    conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
               std::string(gzip ? "Content-Encoding: gzip\r\n" : "") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  auto proxy = ProxyProcess::forUpstream(upstream.port());
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy->port()) + "/price";

  auto key = signing::parseSigningKey(TestKey::keyText());
  ASSERT_TRUE(key.has_value());
  const std::string signer = keytool::checksummedAddress(key->publicKey());
  std::string lowerSigner = signer;
  for (char& c : lowerSigner) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  ExitResult ok =
      runTool(setup.node, {script.string(), url, lowerSigner}, std::chrono::seconds(30));
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.out, "ok " + signer + "\n") << ok.err;
  ASSERT_TRUE(upstream.waitForRequests(1));
  EXPECT_FALSE(acceptsGzip(upstream.requests()[0])) << "the example asks for the body uncompressed";

  // Another signer expected: the example refuses the reply.
  ExitResult other =
      runTool(setup.node, {script.string(), url, "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"},
              std::chrono::seconds(30));
  EXPECT_NE(other.status, 0);
  EXPECT_NE(other.err.find("signed by " + signer), std::string::npos) << other.err;
}

}  // namespace
}  // namespace sigproxy::blackbox
