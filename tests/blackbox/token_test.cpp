// The signing key kept in a PKCS#11 token: a software token (SoftHSM2) in a folder of the test's
// own, the proxy and the key tool run against it as an operator would.

#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "keytool/captured_reply.hpp"
#include "keytool/verify.hpp"

namespace sigproxy::blackbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPin = "pin-5d1c8e3a";
constexpr std::string_view kSoPin = "so-77b2e1f0";
constexpr std::string_view kTokenLabel = "sigproxy-test";
// The address of the harness's test key (key text of 64 ones), which the import moves into the
// token: the same address must come out of it.
constexpr std::string_view kTestKeyAddress = "0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A";
const Duration kToolTimeout{30000};

// Where Debian's softhsm2 puts its module.
std::string softHsmModule() {
  for (const char* candidate :
       {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"})
    if (fs::exists(candidate)) return candidate;
  return {};
}

void writeFile(const fs::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

::testing::AssertionResult holdsNoPin(std::string_view where, std::string_view text) {
  if (text.find(kPin) != std::string_view::npos || text.find(kSoPin) != std::string_view::npos)
    return ::testing::AssertionFailure() << where << " shows the PIN";
  return ::testing::AssertionSuccess();
}

// A fresh, initialised software token in a temporary folder, gone with the object.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = softHsmModule();
    if (module_.empty() || onPath("softhsm2-util").empty())
      GTEST_SKIP() << "softhsm2 is not installed (scripts/install-deps.sh installs it)";
    std::string pattern = (fs::temp_directory_path() / "sigproxy-token-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::create_directory(folder_ / "tokens");
    writeFile(folder_ / "softhsm2.conf", "directories.tokendir = " + (folder_ / "tokens").string() +
                                             "\nobjectstore.backend = file\nlog.level = ERROR\n");
    writeFile(folder_ / "pin", std::string(kPin) + "\n");
    ExitResult init = runTool(onPath("softhsm2-util"),
                              {"--init-token", "--free", "--label", std::string(kTokenLabel),
                               "--pin", std::string(kPin), "--so-pin", std::string(kSoPin)});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
  }

  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  // The token settings for the key of this label, and no key settings.
  EnvOverrides tokenEnv(std::string_view keyLabel) const {
    return {{"SOFTHSM2_CONF", (folder_ / "softhsm2.conf").string()},
            {"SIGPROXY_PKCS11_MODULE", module_},
            {"SIGPROXY_PKCS11_TOKEN", std::string(kTokenLabel)},
            {"SIGPROXY_PKCS11_KEY_LABEL", std::string(keyLabel)},
            {"SIGPROXY_PKCS11_PIN_FILE", (folder_ / "pin").string()},
            {"CipherPrivateKey", std::nullopt},
            {"key", std::nullopt}};
  }

  ExitResult runTool(const std::string& binary, std::vector<std::string> args,
                     EnvOverrides env = {}) const {
    env.emplace("SOFTHSM2_CONF", (folder_ / "softhsm2.conf").string());
    ProcessOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.binary = binary;
    ProxyProcess tool(std::move(options), false);
    ExitResult result = tool.waitForExit(kToolTimeout);
    EXPECT_TRUE(holdsNoPin(binary, result.out + result.err));
    return result;
  }

  // The key tool with the token settings of `keyLabel`, plus `extra` settings.
  ExitResult keyTool(std::vector<std::string> args, std::string_view keyLabel,
                     EnvOverrides extra = {}) const {
    EnvOverrides env = tokenEnv(keyLabel);
    for (auto& [name, value] : extra) env[name] = value;
    return runTool(SIGPROXY_KEY_BINARY, std::move(args), std::move(env));
  }

  // Moves the harness's test key, given by its key settings, into the token.
  void importTestKey(std::string_view keyLabel) const {
    ExitResult imported =
        keyTool({"token-import", "--from-settings"}, keyLabel,
                {{"CipherPrivateKey", TestKey::cipherPrivateKey()}, {"key", TestKey::aesKey()}});
    ASSERT_EQ(imported.status, 0) << imported.err;
    ASSERT_EQ(imported.out, std::string(kTestKeyAddress) + "\n");
  }

  std::unique_ptr<ProxyProcess> startProxy(int upstreamPort, std::string_view keyLabel,
                                           EnvOverrides extra = {}) const {
    EnvOverrides env = tokenEnv(keyLabel);
    for (auto& [name, value] : extra) env[name] = value;
    return ProxyProcess::forUpstream(upstreamPort, {}, std::move(env));
  }

  fs::path folder_;
  std::string module_;
};

// The signer's line after the start-up summary.
std::string signerLine(std::string_view address, std::string_view keyLabel) {
  return "signer " + std::string(address) + " (PKCS#11 token, key labelled \"" +
         std::string(keyLabel) + "\")";
}

::testing::AssertionResult verifies(const Response& response, std::string_view address) {
  auto reply = keytool::parseCapturedReply(response.raw);
  if (!reply) return ::testing::AssertionFailure() << reply.error();
  auto signer = keytool::verifyCapturedReply(*reply, address);
  if (!signer) return ::testing::AssertionFailure() << signer.error() << "\n" << response.head;
  return ::testing::AssertionSuccess();
}

TEST_F(TokenTest, ImportedKeyKeepsItsAddressAndSignsRepliesTheKeyToolVerifies) {
  importTestKey("moved");
  ExitResult address = keyTool({"token-address"}, "moved");
  EXPECT_EQ(address.out, std::string(kTestKeyAddress) + "\n") << address.err;

  ScriptedUpstream upstream;
  upstream.answerWith(okAnswer("abc"));
  auto proxy = startProxy(upstream.port(), "moved");
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  EXPECT_TRUE(proxy->waitForStdout("\n" + signerLine(kTestKeyAddress, "moved") + "\n"))
      << proxy->stdoutText();

  Response response = exchange(proxy->port(), "GET /abc HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(response.complete);
  EXPECT_EQ(response.header("X-Proxybodyhash"),
            "e28f5ff58ff3f1b24d6ba6e3b3e95e49589e8dd59b91296e76189d6ad2857b22");
  EXPECT_TRUE(verifies(response, kTestKeyAddress));

  // And with the key tool's own binary, from the files curl -D and -o would write.
  writeFile(folder_ / "head", response.head);
  writeFile(folder_ / "body", response.body);
  ExitResult verified = runTool(
      SIGPROXY_KEY_BINARY, {"verify", "--address", std::string(kTestKeyAddress), "--headers",
                            (folder_ / "head").string(), "--body", (folder_ / "body").string()});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "ok " + std::string(kTestKeyAddress) + "\n");
  EXPECT_TRUE(holdsNoPin("the proxy's output", proxy->stdoutText() + proxy->stderrText()));
  EXPECT_TRUE(holdsNoPin("the reply", response.raw));
}

// The token draws its own nonce and returns a high s about half the time: every reply must still
// carry s in the lower half and the recovery id that goes with it. Several clients at once keep
// every session of the pool busy.
TEST_F(TokenTest, EverySignatureHasLowSAndRecoversUnderConcurrentLoad) {
  importTestKey("busy");
  ScriptedUpstream upstream;
  upstream.answerWith([](UpstreamConn& conn) {
    const std::string& request = conn.request();
    std::string path = request.substr(4, request.find(' ', 4) - 4);
    conn.write(okAnswer("body of " + path).bytes);
  });
  auto proxy = startProxy(upstream.port(), "busy", {{"SIGPROXY_PKCS11_SESSIONS", "3"}});
  ASSERT_TRUE(proxy->ready()) << proxy->describe();

  constexpr int kClients = 4, kRequestsEach = 16;
  std::vector<std::vector<Response>> responses(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      RawClient client(proxy->port());
      for (int i = 0; i < kRequestsEach; ++i) {
        client.send("GET /" + std::to_string(c) + "-" + std::to_string(i) +
                    " HTTP/1.1\r\nHost: a\r\n\r\n");
        responses[c].push_back(client.readResponse());
      }
    });
  for (auto& client : clients) client.join();

  // (n - 1) / 2, the largest low s.
  const std::string halfOrder = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";
  std::set<std::string> signatures;
  for (const auto& perClient : responses) {
    ASSERT_EQ(perClient.size(), static_cast<std::size_t>(kRequestsEach));
    for (const Response& response : perClient) {
      ASSERT_TRUE(response.complete);
      EXPECT_TRUE(verifies(response, kTestKeyAddress));
      std::string signature = response.header("X-Proxybodyhash-Signature").value_or("");
      ASSERT_EQ(signature.size(), 130u) << response.head;
      EXPECT_LE(signature.substr(64, 64), halfOrder) << "high s in " << signature;
      EXPECT_TRUE(signature.ends_with("00") || signature.ends_with("01")) << signature;
      signatures.insert(signature);
    }
  }
  EXPECT_EQ(signatures.size(), static_cast<std::size_t>(kClients * kRequestsEach));
}

TEST_F(TokenTest, KeysMadeInTheTokenSign) {
  ExitResult made = keyTool({"token-new"}, "made");
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_TRUE(keytool::isAddressText(made.out.substr(0, 42))) << made.out;
  // A key the token made for another tool, found by its id alone.
  const std::string pkcs11Tool = onPath("pkcs11-tool");
  if (!pkcs11Tool.empty()) {
    ExitResult other =
        runTool(pkcs11Tool, {"--module", module_, "--token-label", std::string(kTokenLabel),
                             "--login", "--pin", std::string(kPin), "--keypairgen", "--key-type",
                             "EC:secp256k1", "--label", "other", "--id", "07"});
    ASSERT_EQ(other.status, 0) << other.err;
  }

  struct Key {
    std::string label;
    EnvOverrides settings;
  };
  std::vector<Key> keys = {{"made", {}}};
  if (!pkcs11Tool.empty())
    keys.push_back(
        {"", {{"SIGPROXY_PKCS11_KEY_LABEL", std::nullopt}, {"SIGPROXY_PKCS11_KEY_ID", "07"}}});
  ScriptedUpstream upstream;
  for (const Key& key : keys) {
    SCOPED_TRACE(key.label.empty() ? "id 07" : key.label);
    ExitResult address = keyTool({"token-address"}, key.label, key.settings);
    ASSERT_EQ(address.status, 0) << address.err;
    const std::string signer = address.out.substr(0, 42);
    EXPECT_EQ(key.label == "made", signer + "\n" == made.out);

    auto proxy = startProxy(upstream.port(), key.label, key.settings);
    ASSERT_TRUE(proxy->ready()) << proxy->describe();
    EXPECT_TRUE(proxy->waitForStdout("signer " + signer + " (PKCS#11 token"));
    EXPECT_TRUE(verifies(exchange(proxy->port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n"), signer));
  }
  // A second key under a label already taken is refused; the first stays.
  ExitResult again = keyTool({"token-new"}, "made");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("the token already holds a key labelled \"made\""), std::string::npos)
      << again.err;
}

// A token that stops working while the proxy serves (its folder moved away): each reply still
// goes out, with the failed-signing headers and the token's error, and the proxy goes on
// serving. Once the folder is back, signing comes back by itself, in the same process.
TEST_F(TokenTest, TokenLostWhileServingGivesFailedSigningRepliesAndHealsWhenBack) {
  importTestKey("lost");
  ScriptedUpstream upstream;
  auto proxy = startProxy(upstream.port(), "lost", {{"SIGPROXY_PKCS11_SESSIONS", "2"}});
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  ASSERT_TRUE(
      verifies(exchange(proxy->port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n"), kTestKeyAddress));

  const fs::path away = folder_ / "away";
  fs::create_directory(away);
  std::vector<fs::path> moved;
  for (const auto& entry : fs::directory_iterator(folder_ / "tokens")) moved.push_back(entry);
  ASSERT_FALSE(moved.empty());
  for (const fs::path& token : moved) fs::rename(token, away / token.filename());

  // Enough failures to restart the module more than once while the token is away.
  for (int i = 0; i < 8; ++i) {
    Response response = exchange(proxy->port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(response.complete) << proxy->describe();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "upstream");
    EXPECT_EQ(response.header("X-Proxybodyhash-Signaturecode"), "500");
    const std::string error = response.header("X-Proxybodyhash-Signatureerr").value_or("");
    EXPECT_TRUE(error.starts_with("C_") || error.starts_with("no token labelled")) << response.head;
    EXPECT_EQ(response.header("X-Proxybodyhash-Signature"), "");
    EXPECT_TRUE(response.header("X-Proxybodyhash").has_value());
    std::this_thread::sleep_for(Duration(100));
  }

  for (const fs::path& token : moved) fs::rename(away / token.filename(), token);
  const auto deadline = Clock::now() + Duration(10000);
  Response healed;
  do {
    std::this_thread::sleep_for(Duration(100));
    healed = exchange(proxy->port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  } while (healed.header("X-Proxybodyhash-Signaturecode") != "200" && Clock::now() < deadline);
  EXPECT_TRUE(verifies(healed, kTestKeyAddress)) << "signing did not come back";
  // Every session signs again, not only the one that restarted the module.
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(
        verifies(exchange(proxy->port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n"), kTestKeyAddress));
  EXPECT_TRUE(proxy->isRunning());
  EXPECT_TRUE(holdsNoPin("the proxy's output", proxy->stdoutText() + proxy->stderrText()));
}

// A key text on standard input, as Ethereum tools print it or bare, goes into the token as it is.
TEST_F(TokenTest, KeyTextImportsWithOrWithoutEthereumPrefix) {
  for (const std::string prefix : {"", "0x", "0X"}) {
    SCOPED_TRACE("prefix \"" + prefix + "\"");
    const std::string label = "text" + prefix;
    ExitResult imported = runTool("/bin/sh",
                                  {"-c", "printf '%s\\n' \"$1\" | \"$0\" token-import",
                                   SIGPROXY_KEY_BINARY, prefix + std::string(64, '1')},
                                  tokenEnv(label));
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, std::string(kTestKeyAddress) + "\n");
    EXPECT_EQ(keyTool({"token-address"}, label).out, std::string(kTestKeyAddress) + "\n");
  }
}

// Settings that do not give a working key stop start-up before anything listens, with a text
// that says why and shows nothing of the PIN.
TEST_F(TokenTest, KeyThatDoesNotWorkStopsStartUp) {
  importTestKey("good");
  writeFile(folder_ / "wrong-pin", "wrong-5d1c8e3a\n");
  struct Case {
    const char* name;
    EnvOverrides settings;
    std::string error;
  };
  const Case cases[] = {
      {"wrong PIN",
       {{"SIGPROXY_PKCS11_PIN_FILE", (folder_ / "wrong-pin").string()}},
       "C_Login: CKR_PIN_INCORRECT"},
      {"missing key",
       {{"SIGPROXY_PKCS11_KEY_LABEL", "absent"}},
       "the token holds no EC private key labelled \"absent\""},
      {"missing token",
       {{"SIGPROXY_PKCS11_TOKEN", "elsewhere"}},
       "no token labelled \"elsewhere\""},
      {"missing PIN file",
       {{"SIGPROXY_PKCS11_PIN_FILE", (folder_ / "absent").string()}},
       "cannot open the PIN file"},
      {"both key sources",
       {{"CipherPrivateKey", TestKey::cipherPrivateKey()}, {"key", TestKey::aesKey()}},
       "both the key settings (CipherPrivateKey, key) and the token settings "
       "(SIGPROXY_PKCS11_*) are set"},
      {"a module that is not one",
       {{"SIGPROXY_PKCS11_MODULE", (folder_ / "pin").string()}},
       "cannot load the PKCS#11 module"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverrides env = tokenEnv("good");
    for (auto& [name, value] : c.settings) env[name] = value;
    ExitResult result =
        runToExit({"-listenPort", "0", "-upstreamPort", "1"}, env, std::nullopt, kToolTimeout);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_TRUE(holdsNoPin("the proxy's output", result.out + result.err));
    EXPECT_EQ(result.err.find("wrong-5d1c8e3a"), std::string::npos);
  }
}

// The token guide's own SoftHSM2 steps, run as written (as root, `sudo` dropped, with the token
// folder, the settings folder and the module where this test keeps them), then the proxy started as
// the guide's drop-in has the service manager start it: an unprivileged user whose only extra group
// is the drop-in's, the PIN a private copy, the token settings from the drop-in's lines.
class ReadmeTokenFlow : public ::testing::Test {
 protected:
  static constexpr uid_t kServiceUser = 65534;  // nobody, as a dynamic user would be

  void SetUp() override {
    module_ = softHsmModule();
    if (module_.empty() || onPath("softhsm2-util").empty())
      GTEST_SKIP() << "softhsm2 is not installed (scripts/install-deps.sh installs it)";
    if (::geteuid() != 0) GTEST_SKIP() << "running the token guide's root steps needs root";
    if (onPath("setpriv").empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    std::string pattern = (fs::temp_directory_path() / "sigproxy-readme-token-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // Others may pass through, as through /var/lib and /etc.
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(folder_ / "etc");
  }

  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  // The guide's paths, moved here.
  std::string placed(std::string text) const {
    const std::pair<std::string, std::string> moves[] = {
        {"/etc/sigproxy", (folder_ / "etc").string()},
        {"/var/lib/softhsm/tokens", (folder_ / "tokens").string()},
        {"/usr/lib/softhsm/libsofthsm2.so", module_}};
    for (const auto& [from, to] : moves)
      for (std::size_t at = text.find(from); at != std::string::npos;
           at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
  }

  fs::path folder_;
  std::string module_;
};

// The fenced block of `language` that follows `marker` in the token's guide (docs/token.md).
std::string guideBlockAfter(std::string_view marker, std::string_view language) {
  const std::string readme = fileContents(SIGPROXY_DOCS_DIR "/token.md");
  const std::size_t from = readme.find(marker);
  if (from == std::string::npos) return {};
  const std::string fence = "```" + std::string(language) + "\n";
  const std::size_t start = readme.find(fence, from);
  if (start == std::string::npos) return {};
  const std::size_t end = readme.find("\n```", start + fence.size());
  if (end == std::string::npos) return {};
  return readme.substr(start + fence.size(), end + 1 - start - fence.size());
}

struct Transcript {
  int status = -1;
  std::string output;
};

// Runs `script` with bash -e on a terminal of its own, as a person would type it, answering the
// prompts in order. A script that stalls is killed by its id.
Transcript runOnTerminal(const std::string& script, const EnvOverrides& env,
                         const std::vector<std::pair<std::string, std::string>>& prompts) {
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    for (const auto& [name, value] : env) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    ::execl("/bin/bash", "bash", "-e", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Transcript transcript;
  if (pid < 0) return transcript;
  std::size_t answered = 0, seen = 0;
  const auto deadline = Clock::now() + Duration(60000);
  char chunk[4096];
  while (Clock::now() < deadline) {
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t count = ::read(terminal, chunk, sizeof chunk);
    if (count <= 0) break;  // the script has ended: the terminal is gone
    transcript.output.append(chunk, static_cast<std::size_t>(count));
    while (answered < prompts.size()) {
      const std::size_t at = transcript.output.find(prompts[answered].first, seen);
      if (at == std::string::npos) break;
      seen = at + prompts[answered].first.size();
      const std::string line = prompts[answered++].second + "\n";
      EXPECT_EQ(::write(terminal, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
  }
  // The terminal closes as the script ends; its status may come a moment later.
  int wstatus = 0;
  const auto reapBy = std::max(deadline, Clock::now() + Duration(5000));
  pid_t done = 0;
  while ((done = ::waitpid(pid, &wstatus, WNOHANG)) == 0 && Clock::now() < reapBy)
    std::this_thread::sleep_for(Duration(5));
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
  }
  ::close(terminal);
  transcript.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return transcript;
}

TEST_F(ReadmeTokenFlow, TokenMadeByTheReadmeStepsSignsForTheUnitsUser) {
  // The token folder as Debian's softhsm2 makes it: the group's, set-group-id, closed to others.
  const group* softhsm = ::getgrnam("softhsm");
  if (softhsm == nullptr) GTEST_SKIP() << "no group softhsm (Debian's softhsm2-common makes it)";
  const fs::path tokens = folder_ / "tokens";
  fs::create_directory(tokens);
  ASSERT_EQ(::chown(tokens.c_str(), 0, softhsm->gr_gid), 0);
  ASSERT_EQ(::chmod(tokens.c_str(), 02770), 0);
  const fs::path config = folder_ / "softhsm2.conf";
  writeFile(config, "directories.tokendir = " + tokens.string() +
                        "\nobjectstore.backend = file\nlog.level = ERROR\n");
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);

  // The steps, but the package's own installation.
  const std::string steps = guideBlockAfter("## SoftHSM2 as the worked example", "sh");
  ASSERT_NE(steps.find("softhsm2-util --init-token"), std::string::npos) << steps;
  std::string script;
  std::istringstream lines(steps);
  for (std::string line; std::getline(lines, line);)
    if (line.find("apt install") == std::string::npos) script += line + "\n";
  script = placed(std::regex_replace(script, std::regex(R"(\bsudo (-E )?)"), ""));
  const std::string keyToolFolder = fs::path(SIGPROXY_KEY_BINARY).parent_path().string();
  const EnvOverrides scriptEnv = {
      {"SOFTHSM2_CONF", config.string()},
      {"PATH", keyToolFolder + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")},
      {"CipherPrivateKey", std::nullopt},
      {"key", std::nullopt}};
  const std::string pin(kPin), soPin(kSoPin);
  Transcript made = runOnTerminal(script, scriptEnv,
                                  {{"SO PIN: ", soPin},
                                   {"SO PIN: ", soPin},
                                   {"user PIN: ", pin},
                                   {"user PIN: ", pin},
                                   {"user PIN: ", pin}});
  ASSERT_EQ(made.status, 0) << script << "\n" << made.output;
  std::smatch found;
  const std::regex addressPattern("0x[0-9a-fA-F]{40}");
  ASSERT_TRUE(std::regex_search(made.output, found, addressPattern)) << made.output;
  const std::string signer = found.str();

  // Nothing of the token is open to others.
  for (const auto& entry : fs::recursive_directory_iterator(tokens))
    EXPECT_EQ(entry.status().permissions() & fs::perms::others_all, fs::perms::none)
        << entry.path();

  // The drop-in: its credential, its settings, its group.
  const std::string dropIn =
      guideBlockAfter("with a drop-in (`sudo systemctl edit sigproxy`)", "ini");
  ASSERT_NE(dropIn.find("LoadCredential="), std::string::npos) << dropIn;
  const fs::path credentials = folder_ / "credentials";
  fs::create_directory(credentials);
  EnvOverrides unitEnv = {{"SOFTHSM2_CONF", config.string()},
                          {"CipherPrivateKey", std::nullopt},
                          {"key", std::nullopt}};
  std::string group;
  std::istringstream settings(dropIn);
  for (std::string line; std::getline(settings, line);) {
    if (line.starts_with("LoadCredential=")) {
      const std::string credential = line.substr(line.find('=') + 1);
      const std::size_t colon = credential.find(':');
      const fs::path copy = credentials / credential.substr(0, colon);
      fs::copy_file(placed(credential.substr(colon + 1)), copy);
      ASSERT_EQ(::chown(copy.c_str(), kServiceUser, kServiceUser), 0);
      ASSERT_EQ(::chmod(copy.c_str(), 0400), 0);
    } else if (line.starts_with("Environment=")) {
      std::string setting = placed(line.substr(line.find('=') + 1));
      for (std::size_t at = setting.find("%d"); at != std::string::npos; at = setting.find("%d"))
        setting.replace(at, 2, credentials.string());
      const std::size_t equals = setting.find('=');
      unitEnv[setting.substr(0, equals)] = setting.substr(equals + 1);
    } else if (line.starts_with("SupplementaryGroups=")) {
      group = line.substr(line.find('=') + 1);
    }
  }
  ASSERT_EQ(group, "softhsm") << dropIn;
  ASSERT_EQ(::chown(credentials.c_str(), kServiceUser, kServiceUser), 0);
  ASSERT_EQ(::chmod(credentials.c_str(), 0500), 0);

  ScriptedUpstream upstream;
  upstream.answerWith(okAnswer("abc"));
  ProcessOptions options;
  options.binary = onPath("setpriv");
  options.args = {"--reuid=" + std::to_string(kServiceUser),
                  "--regid=" + std::to_string(kServiceUser),
                  "--groups=" + group,
                  "--",
                  SIGPROXY_BINARY,
                  "-listenPort",
                  "0",
                  "-upstreamPort",
                  std::to_string(upstream.port())};
  options.env = unitEnv;
  ProxyProcess proxy(std::move(options));
  ASSERT_TRUE(proxy.ready()) << proxy.describe();
  EXPECT_TRUE(proxy.waitForStdout("signer " + signer + " (PKCS#11 token")) << proxy.describe();
  EXPECT_TRUE(verifies(exchange(proxy.port(), "GET /abc HTTP/1.1\r\nHost: a\r\n\r\n"), signer));
  EXPECT_TRUE(holdsNoPin("the proxy's output", proxy.stdoutText() + proxy.stderrText()));
}

}  // namespace
}  // namespace sigproxy::blackbox
