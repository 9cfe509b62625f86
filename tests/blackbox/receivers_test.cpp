// The receivers in examples/receivers/ (JavaScript, Python, Solidity on an in-process EVM), run
// as their users run them against the real proxy on loopback: each must accept a live reply
// and refuse a tampered body, another signer, another path and another nonce. They run from
// the files themselves, so the examples cannot drift from what the proxy signs.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness.hpp"
#include "node_package.hpp"

namespace sigproxy::blackbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTestKeyAddress = "0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A";
constexpr std::string_view kOtherAddress = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";
// The Solidity receiver places its contract here, on an EVM of chain 1; every receiver checks
// in that domain.
constexpr std::string_view kContract = "0x5FbDB2315678afecb367f032d93F642f64180aa3";

const fs::path kExamples = fs::path(SIGPROXY_README).parent_path() / "examples" / "receivers";

// What the service answers at /price, and the same gzip-compressed (made with Python's gzip,
// mtime 0), which it sends to a caller that accepts gzip, as a compressing service would: a
// receiver that lets its client decompress would hash the wrong bytes.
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

struct Receiver {
  std::string binary;
  std::vector<std::string> script;  // the arguments before the receiver's own
  std::string skipReason;           // not empty when it cannot run here, saying why
};

Receiver unavailable(std::string why) {
  return {"", {}, std::move(why)};
}

// Copies the example's files into `to` (renamed into place, since another test process may be
// running them), beside the installed packages their imports resolve to.
void copyExample(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string extension = entry.path().extension().string();
    if (extension != ".mjs" && extension != ".sol") continue;
    const fs::path copy = to / entry.path().filename();
    if (fileContents(entry.path().string()) == fileContents(copy.string())) continue;
    const fs::path scratch = copy.string() + "." + std::to_string(::getpid());
    fs::copy_file(entry.path(), scratch, fs::copy_options::overwrite_existing);
    fs::rename(scratch, copy);
  }
}

Receiver nodeReceiver(const std::string& language) {
  NodePackage node = installNodePackage(SIGPROXY_SOLIDITY_PACKAGE_DIR, SIGPROXY_SOLIDITY_WORK_DIR);
  if (!node.skipReason.empty()) return unavailable(node.skipReason);
  const fs::path dir = fs::path(node.dir) / ("receivers-" + language);
  copyExample(kExamples / language, dir);
  return {node.node, {(dir / "check-reply.mjs").string()}, ""};
}

// Debian's python3 with python3-pycryptodome and python3-ecdsa: the one on the path when it has
// them, else the system's own.
Receiver pythonReceiver() {
  const std::string script = (kExamples / "python" / "sigproxy_receiver.py").string();
  for (std::string python : {onPath("python3"), std::string("/usr/bin/python3")}) {
    if (python.empty()) continue;
    ProcessOptions probe;
    probe.binary = python;
    probe.args = {"-c", "import Cryptodome.Hash.keccak, ecdsa"};
    if (ProxyProcess(probe, /*waitForPort=*/false).waitForExit().status == 0)
      return {python, {script}, ""};
  }
  return unavailable(
      "no python3 with python3-pycryptodome and python3-ecdsa (scripts/install-deps.sh "
      "--test installs them)");
}

class Receivers : public ::testing::TestWithParam<std::string> {
 protected:
  Receiver receiver() const {
    return GetParam() == "python" ? pythonReceiver() : nodeReceiver(GetParam());
  }

  // Runs the receiver with `args` in the proxy's domain, without key settings.
  static ExitResult check(const Receiver& receiver, std::vector<std::string> args) {
    ProcessOptions options;
    options.binary = receiver.binary;
    options.args = receiver.script;
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {{"CipherPrivateKey", std::nullopt},
                   {"key", std::nullopt},
                   {"SIGPROXY_CONTEXT_CHAIN_ID", "1"},
                   {"SIGPROXY_CONTEXT_VERIFYING_CONTRACT", std::string(kContract)}};
    ProxyProcess run(options, /*waitForPort=*/false);
    return run.waitForExit(std::chrono::seconds(60));
  }
};

TEST_P(Receivers, AcceptLiveRepliesAndRefuseWhatWasNotSignedForThisRequest) {
  const Receiver receiver = this->receiver();
  if (!receiver.skipReason.empty()) GTEST_SKIP() << receiver.skipReason;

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
  auto proxy =
      ProxyProcess::forUpstream(upstream.port(), {},
                                {{"SIGPROXY_CONTEXT_SIGNATURE", "on"},
                                 {"SIGPROXY_CONTEXT_CHAIN_ID", "1"},
                                 {"SIGPROXY_CONTEXT_VERIFYING_CONTRACT", std::string(kContract)}});
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  const std::string base = "http://127.0.0.1:" + std::to_string(proxy->port());

  // A reply captured for the nonce "n-1", served again as it is and with its body changed.
  Response captured = exchange(
      proxy->port(), "GET /price HTTP/1.1\r\nHost: h\r\nX-Proxycontext-Nonce: n-1\r\n\r\n");
  ASSERT_TRUE(captured.complete) << visible(captured.raw);
  std::string tampered = captured.raw;
  tampered.replace(tampered.rfind("3120.55"), 7, "3120.56");
  // The same reply with its signing time written with a leading zero: the same number, so its
  // signature still recovers, but not as the proxy writes it (the key tool refuses it too).
  std::string zeroPadded = captured.raw;
  const std::string signedAtName = "X-Proxycontext-Signedat: ";
  const std::size_t signedAtAt = zeroPadded.find(signedAtName);
  ASSERT_NE(signedAtAt, std::string::npos) << visible(captured.raw);
  zeroPadded.insert(signedAtAt + signedAtName.size(), "0");
  ScriptedUpstream replay, tamperedReplay, zeroPaddedReplay;
  replay.answerWith(captured.raw);
  tamperedReplay.answerWith(tampered);
  zeroPaddedReplay.answerWith(zeroPadded);
  const auto at = [](const ScriptedUpstream& server) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/price";
  };

  const std::string signer(kTestKeyAddress);
  std::string lowerSigner = signer;
  for (char& c : lowerSigner) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool accepted;
  } cases[] = {
      {"a live reply", {base + "/price?symbol=ETH", lowerSigner}, true},
      {"a large binary body", {base + "/large", signer}, true},
      {"the captured reply for its own nonce", {at(replay), signer, "--nonce", "n-1"}, true},
      {"another signer", {base + "/price", std::string(kOtherAddress)}, false},
      {"another path", {base + "/price", signer, "--path", "/other"}, false},
      {"another nonce", {at(replay), signer}, false},
      {"a tampered body", {at(tamperedReplay), signer, "--nonce", "n-1"}, false},
      {"a signing time with a leading zero",
       {at(zeroPaddedReplay), signer, "--nonce", "n-1"},
       false},
  };
  for (const auto& c : cases) {
    ExitResult run = check(receiver, c.args);
    if (c.accepted) {
      EXPECT_EQ(run.status, 0) << c.what << ": " << run.out << run.err;
      EXPECT_EQ(run.out, "ok " + signer + "\n") << c.what << ": " << run.err;
    } else {
      EXPECT_EQ(run.status, 1) << c.what << ": " << run.out << run.err;
      EXPECT_EQ(run.out, "") << c.what;
    }
  }
  for (const std::string& request : upstream.requests())
    EXPECT_FALSE(acceptsGzip(request)) << "a receiver asks for the body as it was signed";
}

INSTANTIATE_TEST_SUITE_P(Languages, Receivers,
                         ::testing::Values("javascript", "python", "solidity"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace sigproxy::blackbox
